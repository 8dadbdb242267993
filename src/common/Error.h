#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace qb {

// Base of every exception the system throws on purpose. Messages are UTF-8
// sentences meant for an administrator.
class QbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The request or the data is wrong; the message goes back to the console.
class ESoftException : public QbError {
public:
    using QbError::QbError;
};

// A failure of the system underneath a worker.
class EHardException : public QbError {
public:
    using QbError::QbError;
};

// XML documents: empty stream, wrong root, missing node, unbalanced stack.
class EStreamError : public QbError {
public:
    using QbError::QbError;
};

// Text that does not convert to the asked value type (numbers, dates,
// booleans, addresses).
class EConvertError : public QbError {
public:
    using QbError::QbError;
};

// Misuse of a container: duplicate key, index out of range.
class EListError : public QbError {
public:
    using QbError::QbError;
};

// printf-style formatting for error messages. Arguments must be plain values
// (numbers, const char*); use .c_str() for strings.
template <typename... Args>
std::string Format(const char* fmt, Args... args) {
    int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace qb
