#pragma once

#include "unit/EventInbox.h"
#include "unit/UnitHub.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

// Ends a test's model in the order its owners must: the inbox, the model on its strand, the io thread,
// then the links.
inline void shutDownHub(std::shared_ptr<UnitHub>& hub, std::unique_ptr<EventInbox>& inbox,
                        boost::asio::executor_work_guard<boost::asio::io_context::executor_type>& work,
                        boost::asio::io_context& io, std::thread& ioThread,
                        std::chrono::milliseconds patience)
{
    inbox.reset();
    std::promise<void> stopped;
    hub->stop([&stopped] { stopped.set_value(); });
    stopped.get_future().wait_for(patience);
    work.reset();
    io.stop();
    ioThread.join();
    hub->stopLinks();
}
