/*
 * Creates one io_context per runtime thread, each kept alive by a work guard so that run() keeps
 * waiting even when it has no work, and each run by its own thread until the destructor drops the
 * guards, stops every context and joins the threads.
 */
#include "runtime.hpp"

#include <algorithm>

#include "common/panic.hpp"

namespace vespra {

Runtime::Runtime(unsigned threads) {
    // Zero asks for one thread per processor, and because hardware_concurrency may report 0, at
    // least one thread is always started.
    const unsigned n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    contexts_.reserve(n);
    guards_.reserve(n);
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        // One thread per context: Asio need not wake other threads for it.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& ctx : contexts_) {
        threads_.emplace_back([io = ctx.get()] {
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (...) {
                    // A handler outside any task threw: report it, keep serving.
                    report_panic(std::current_exception());
                }
            }
        });
    }
}

Runtime::~Runtime() {
    // Dropping the guards lets run() return once its work is done, and stop() then ends it even
    // while handlers are still queued.
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

std::vector<boost::asio::any_io_executor> Runtime::executors() const {
    std::vector<boost::asio::any_io_executor> out;
    out.reserve(contexts_.size());
    for (const auto& ctx : contexts_) out.emplace_back(ctx->get_executor());
    return out;
}

}  // namespace vespra
