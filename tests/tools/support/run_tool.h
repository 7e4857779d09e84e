// Runs the kez tool as a separate process and captures what it prints.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kez::test {

struct ToolResult {
    int exit_status = -1;  // the exit status; -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

// A path for a temporary file of this test process: |name| with the process
// id, so that cases of parallel runs (other build trees too) never share one.
std::string temp_path(const std::string &name);

// Runs `PROGRAM ARGS...` with |input| on its standard input and waits for it.
// |in_child| runs in the new process before the program starts.
ToolResult run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &input = "", const std::function<void()> &in_child = {});

// run_program for the kez tool.
ToolResult run_tool(const std::vector<std::string> &args, const std::string &input = "",
                    const std::function<void()> &in_child = {});

// A process (the kez tool unless |program| is given) that keeps running: its
// standard output and its standard error are read line by line.
class RunningTool {
public:
    explicit RunningTool(const std::vector<std::string> &args);
    RunningTool(const std::string &program, const std::vector<std::string> &args);
    ~RunningTool();
    RunningTool(const RunningTool &) = delete;
    RunningTool &operator=(const RunningTool &) = delete;

    // The next line of its standard output, without the newline; blocks until
    // one is complete. Empty at the end of output.
    std::string read_line();
    // The same for its standard error.
    std::string read_err_line();
    pid_t pid() const { return pid_; }
    // Sends |sig| and waits for the process to end.
    ToolResult stop(int sig);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
    std::string pending_err_;
};

}  // namespace kez::test
