#pragma once

#include <functional>
#include <string>
#include <thread>

namespace KorvaPHP {

// A background thread that never runs the process's signal handlers. Servers deliver
// SIGTERM, SIGHUP and the like to whichever thread does not block them; a handler that
// ran here would take the process down from a thread that shutdown then waits for.
class WorkerThread {
  public:
    WorkerThread() = default;
    // Waits for a body that still runs.
    ~WorkerThread() { join(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts `body` with every signal blocked; the calling thread's mask is left as it was.
    // False, with the reason in `error`, when no thread could be made.
    bool start(std::function<void()> body, std::string& error);
    bool running() const { return thread_.joinable(); }
    // Waits for the body to end. Called from the thread itself (nothing should, but a
    // shutdown path reached from there must not deadlock) it only lets the thread go.
    void join();

  private:
    std::thread thread_;
};

}  // namespace KorvaPHP
