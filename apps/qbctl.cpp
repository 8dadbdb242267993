// qbctl: sends one command to a Quenbrook core and prints the reply.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ctl/Client.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out;
    std::string err;
    const int code = qb::RunCtl(
        args,
        [] {
            return std::string(std::istreambuf_iterator<char>(std::cin),
                               std::istreambuf_iterator<char>());
        },
        out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return code;
}
