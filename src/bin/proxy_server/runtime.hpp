#pragma once
// The process's one asynchronous runtime: an io_context run by one thread
// per processor. The command body runs on the main thread and waits on it.

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vespra {

class Runtime {
public:
    /// Starts `threads` worker threads (0: one per processor).
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() noexcept { return ioc_; }
    boost::asio::io_context::executor_type executor() noexcept { return ioc_.get_executor(); }

    /// Runs `task` on the runtime and blocks the calling thread until it
    /// finishes; an exception escaping the task is rethrown here.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future);
        return future.get();
    }

private:
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace vespra
