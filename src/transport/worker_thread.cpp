#include "transport/worker_thread.h"

#include <pthread.h>
#include <signal.h>

#include <future>
#include <system_error>
#include <utility>

#include "support/klogger.h"

namespace KorvaPHP {

bool WorkerThread::start(std::function<void()> body, std::string& error) {
    // A new thread inherits the mask of the one that creates it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    // The body starts once the handle is stored: it may ask the thread about itself.
    std::promise<void> stored;
    try {
        thread_ = std::thread([ready = stored.get_future(), body = std::move(body)]() mutable {
            ready.wait();
            body();
        });
        stored.set_value();
    } catch (const std::system_error& failure) {
        error = failure.what();
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void WorkerThread::join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        KLOG(0, "A worker thread cannot wait for itself; letting it go");
        thread_.detach();
        return;
    }
    thread_.join();
}

}  // namespace KorvaPHP
