#pragma once
// The process's one asynchronous runtime: one thread per processor, each
// running an io_context of its own. A connection stays on the thread that
// accepted it, so its work never hops between threads. The command body runs
// on the main thread and waits on the first context.

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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

    /// The first context: where `block_on` runs its task.
    boost::asio::io_context& context() noexcept { return *contexts_.front(); }
    boost::asio::io_context::executor_type executor() noexcept { return context().get_executor(); }
    /// One executor per runtime thread, the first context's first.
    std::vector<boost::asio::any_io_executor> executors() const;

    /// Runs `task` on the first context and blocks the calling thread until
    /// it finishes; an exception escaping the task is rethrown here.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(context(), std::move(task), boost::asio::use_future);
        return future.get();
    }

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace vespra
