/*
 * Moves a connection's context, slot, client text and socket into an HttpSession over a plain TCP
 * stream and starts it.
 */
#include "server/HttpSession.h"
#include "server/SessionStart.h"

void startPlainSession(std::shared_ptr<ServerContext> context, std::unique_ptr<ConnectionSlot> slot,
                       std::string client, boost::asio::ip::tcp::socket socket)
{
    std::make_shared<HttpSession<boost::beast::tcp_stream>>(std::move(context), std::move(slot),
                                                            std::move(client), std::move(socket))
        ->run();
}
