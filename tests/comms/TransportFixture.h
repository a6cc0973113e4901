#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

// Runs an io_context on a thread of its own, as the transport's owner must.
class IoThread
{
public:
    IoThread() : guard(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~IoThread()
    {
        guard.reset();
        io.stop();
        thread.join();
    }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::thread thread;
};
