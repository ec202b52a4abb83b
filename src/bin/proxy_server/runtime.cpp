#include "runtime.hpp"

#include "common/panic.hpp"

namespace vespra {

Runtime::Runtime(unsigned threads) : ioc_(static_cast<int>(threads ? threads : std::max(1u, std::thread::hardware_concurrency()))) {
    guard_.emplace(ioc_.get_executor());
    unsigned n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                try {
                    ioc_.run();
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
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace vespra
