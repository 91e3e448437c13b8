#include "pyshared/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

// Python's C-level signal handler writes a byte to the wakeup descriptor as
// each signal arrives. While a solve runs that descriptor is this pipe, so
// the team can learn of a signal with a read instead of running the handlers.
struct WakeupPipe {
    int read_end = -1;
    int write_end = -1;
    pid_t owner = 0;  // a forked child must not read its parent's signals

    bool ready()
    {
        if (read_end >= 0 && owner == getpid())
            return true;
        close_ends();
        int ends[2];
        if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        read_end = ends[0];
        write_end = ends[1];
        owner = getpid();
        return true;
    }

    void close_ends()
    {
        if (read_end >= 0) {
            close(read_end);
            close(write_end);
        }
        read_end = write_end = -1;
    }
};

WakeupPipe wakeup_pipe;

// Makes fd the wakeup descriptor through the signal module (the C function
// for it is not exported) and returns the one it replaces: -1 for none, or
// no_wakeup off the main thread, where no handler runs during the call.
constexpr int no_wakeup = -2;
constexpr int failed = -3;

int replace_wakeup_fd(int fd)
{
    PyObject* module = PyImport_ImportModule("signal");
    if (module == nullptr)
        return failed;
    PyObject* previous = PyObject_CallMethod(module, "set_wakeup_fd", "i", fd);
    Py_DECREF(module);
    if (previous == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError))
            return failed;
        PyErr_Clear();  // "only works in main thread"
        return no_wakeup;
    }
    const long number = PyLong_AsLong(previous);
    Py_DECREF(previous);
    return number == -1 && PyErr_Occurred() ? failed : static_cast<int>(number);
}

// The pipe as the wakeup descriptor for one round of team work. The bytes it
// drains are passed on to the caller's descriptor (an event loop's, say),
// which would have had them.
class SignalWatch {
public:
    // False, with the exception set, when the pipe could not be installed.
    bool start()
    {
        previous_ = replace_wakeup_fd(wakeup_pipe.write_end);
        return previous_ != failed;
    }

    // Puts the caller's descriptor back; false with the exception set.
    // Bytes of signals that came after the last read are passed on too, or
    // the caller's descriptor would miss them and the next round would take
    // them for new signals.
    bool stop()
    {
        if (previous_ == no_wakeup)
            return true;
        const bool restored = replace_wakeup_fd(previous_) != failed;
        drain();
        return restored;
    }

    // Whether a signal has arrived. The pipe is read at most once a
    // millisecond: passes of small grids are shorter than a read.
    bool arrived()
    {
        if (previous_ == no_wakeup)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_read_ < std::chrono::milliseconds(1))
            return false;
        last_read_ = now;
        return drain();
    }

private:
    // Empties the pipe into the caller's descriptor; whether it held any.
    bool drain() const
    {
        bool any = false;
        char bytes[64];
        ssize_t got;
        while ((got = read(wakeup_pipe.read_end, bytes, sizeof bytes)) > 0) {
            any = true;
            // What the caller's descriptor cannot take now, it would not
            // have taken without us either.
            if (previous_ >= 0) {
                [[maybe_unused]] const ssize_t passed = write(previous_, bytes, static_cast<size_t>(got));
            }
        }
        return any;
    }

    int previous_ = failed;
    std::chrono::steady_clock::time_point last_read_{};
};

}  // namespace

calvox::Status solve_between_signals(calvox::Grid& grid, int32_t nloop, const TeamSolve& solve)
{
    if (!wakeup_pipe.ready()) {
        PyErr_SetFromErrno(PyExc_OSError);
        return calvox::Status::interrupted;
    }
    // Signals that came before the call are handled before any type is read.
    if (PyErr_CheckSignals() != 0)
        return calvox::Status::interrupted;
    int64_t left = std::max<int32_t>(nloop, 1);
    for (;;) {
        const uint32_t before = static_cast<uint32_t>(grid.step);
        SignalWatch watch;
        if (!watch.start())
            return calvox::Status::interrupted;
        const calvox::Status status = solve(static_cast<int32_t>(left), [&watch] { return watch.arrived(); });
        if (!watch.stop())
            return calvox::Status::interrupted;
        if (status != calvox::Status::interrupted || PyErr_CheckSignals() != 0)
            return status;
        left -= static_cast<uint32_t>(grid.step) - before;
    }
}
