// Drives the forwarding HTTP client from the command line for the
// integration test, printing one JSON object.
//   http_client_probe one <upstream|-> <method> <url> [body] [name:value ...]
//   http_client_probe many <upstream|-> <url> <count> <threads>
// "many" runs <count> requests at once on <threads> runtime threads while a
// 10 ms ticker runs beside them, to show the runtime never blocks.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proxy_server/http_client.hpp"

namespace asio = boost::asio;
using namespace vespra::proxy_server;
using nlohmann::json;

// "-" selects a direct client, and any other value is handed to build_http_client_with_proxy as
// the upstream.
static vespra::Result<HttpClient> make_client(const std::string& upstream) {
    if (upstream == "-") return HttpClient::direct();
    return build_http_client_with_proxy(upstream);
}

// Usage errors exit with 2, while a client that fails to build still exits 0 and reports
// {"ok":false} so the caller reads the failure from the JSON.
int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1], upstream = argv[2];
    auto client = make_client(upstream);
    if (!client) {
        std::cout << json{{"ok", false}, {"error", client.error().message}}.dump() << "\n";
        return 0;
    }
    if (mode == "one") {
        if (argc < 5) return 2;
        // Method is argv[3], URL is argv[4], the body is argv[5] or empty, and headers start at
        // argv[6].
        HttpRequest req{argv[3], argv[4], {}, argc > 5 ? argv[5] : ""};
        for (int i = 6; i < argc; ++i) {
            std::string h = argv[i];
            auto colon = h.find(':');
            // Splits at the first colon and keeps the rest verbatim, so "X-A: b" gives the value "
            // b"; an argument without a colon becomes a name with an empty value.
            req.headers.emplace_back(h.substr(0, colon), colon == std::string::npos ? "" : h.substr(colon + 1));
        }
        asio::io_context io;
        json out;
        // Capturing locals by reference works because io.run() below blocks until this coroutine
        // has finished.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto r = co_await client->send(req);
                if (!r) {
                    out = {{"ok", false}, {"error", r.error().message}};
                    co_return;
                }
                json headers = json::array();
                // Each header becomes a [name, value] array, which keeps the response order and
                // any repeated names.
                for (const auto& [n, v] : r->headers) headers.push_back({n, v});
                out = {{"ok", true}, {"status", r->status}, {"body", r->body}, {"headers", headers}};
            },
            asio::detached);
        io.run();
        std::cout << out.dump() << "\n";
        return 0;
    }
    if (mode == "many") {
        if (argc < 6) return 2;
        const std::string url = argv[3];
        const int count = std::stoi(argv[4]), threads = std::stoi(argv[5]);
        asio::io_context io(threads);
        // pending counts unfinished requests and stops the ticker at zero; these are atomics
        // because handlers run on several threads.
        std::atomic<int> ok{0}, failed{0}, ticks{0}, pending{count};
        std::string first_error;
        // Guards first_error, the one non-atomic value the request coroutines write.
        std::mutex error_mutex;
        for (int i = 0; i < count; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    // A named request: g++ 12 mishandles a temporary passed by value
                    // to a coroutine inside a co_await expression.
                    HttpRequest req{"GET", url, {}, ""};
                    auto r = co_await client->send(std::move(req));
                    if (r && r->status == 200) ++ok;
                    else {
                        ++failed;
                        std::lock_guard lock(error_mutex);
                        // Only the first failure is kept: a non-200 status as its number,
                        // otherwise the error message.
                        if (first_error.empty()) first_error = r ? std::to_string(r->status) : r.error().message;
                    }
                    --pending;
                },
                asio::detached);
        }
        // The ticker wakes every 10 ms while requests remain, so ticks compared with ms show
        // whether timers kept firing during the requests.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                // pending is checked only after each wait, so the ticker can finish up to 10 ms
                // after the last request.
                while (pending.load() > 0) {
                    timer.expires_after(std::chrono::milliseconds(10));
                    co_await timer.async_wait(asio::use_awaitable);
                    ++ticks;
                }
            },
            asio::detached);
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        // threads - 1 helper threads plus the main thread all run the same io_context; each run()
        // returns once every request coroutine and the ticker have ended.
        for (int t = 1; t < threads; ++t) pool.emplace_back([&] { io.run(); });
        io.run();
        for (auto& t : pool) t.join();
        // The request coroutines were spawned before start, but none runs before io.run(), so ms
        // covers all of their work.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::cout << json{{"ok", ok.load()}, {"failed", failed.load()}, {"ticks", ticks.load()},
                          {"ms", ms.count()}, {"first_error", first_error}}
                         .dump()
                  << "\n";
        return 0;
    }
    // Any other mode is a usage error.
    return 2;
}
