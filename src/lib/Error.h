#pragma once

// The base of every exception the system throws on purpose, the conversion
// error of texts, and the printf-style formatter their messages are built with.

#include <stdexcept>
#include <string>

namespace qb {

// Base of every exception the system throws on purpose. Messages are UTF-8
// sentences meant for an administrator.
class QbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text that does not convert to the asked value type (numbers, dates,
// booleans, addresses).
class EConvertError : public QbError {
public:
    using QbError::QbError;
};

// printf-style formatting, checked by the compiler like printf itself: pass
// plain values (numbers, const char*), strings through .c_str().
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qb
