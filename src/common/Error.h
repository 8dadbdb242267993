#pragma once

#include "lib/Error.h"

namespace qb {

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

// Misuse of a container: duplicate key, index out of range.
class EListError : public QbError {
public:
    using QbError::QbError;
};

}  // namespace qb
