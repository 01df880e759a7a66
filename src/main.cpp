/*
 * Entry point: runs the shell, then returns 0 if it returns.
 */
#include "shell/run.hpp"

int main() {
    morvex::shell::run();
    return 0;
}
