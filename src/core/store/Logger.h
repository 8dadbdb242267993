#pragma once

// The core's event log: entries are queued by any thread and written to the
// EVENT table once a second by a timer job. A critical entry ends the process
// with exit code 31 once it has been written (or writing it failed), so that
// the service manager restarts the core in a clean state.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/Lock.h"
#include "common/Logger.h"
#include "common/ThreadAnnotations.h"

namespace qb {

class TCoreDB;

// The core's log entry; creating one stamps it with the current local time.
class TCoreLogItem : public TCommonLogItem {
public:
    TCoreLogItem() = default;
    TCoreLogItem(std::string msg, TLogItemSeverity severity);

    // Whether the journal has it already (an entry whose database write
    // failed is written again, but not journaled again).
    bool Journaled() const { return journaled_; }
    void SetJournaled() { journaled_ = true; }

private:
    bool journaled_ = false;
};

// The result of a query, written to XML as the element list "items".
using TCoreLogList = TRemotableList<TCoreLogItem>;

// Text stored after a critical entry.
inline constexpr const char* kRestartText = "Internal error occured and service will be restarted";
inline constexpr int kCriticalExitCode = 31;

class TCoreLogger {
public:
    // Called after a flush that saw a critical entry; the default ends the
    // process at once with exit code 31. Tests replace it.
    using TExitHandler = std::function<void(int code)>;

    explicit TCoreLogger(TCoreDB& db, TExitHandler exit_handler = {});
    // Writes what is still queued.
    ~TCoreLogger();
    TCoreLogger(const TCoreLogger&) = delete;
    TCoreLogger& operator=(const TCoreLogger&) = delete;

    // Queue an entry and return at once; never touch the database.
    void Error(std::string text) { Add(std::move(text), TLogItemSeverity::isError); }
    void Warning(std::string text) { Add(std::move(text), TLogItemSeverity::isWarning); }
    void Info(std::string text) { Add(std::move(text), TLogItemSeverity::isInfo); }
    void Critical(std::string text) { Add(std::move(text), TLogItemSeverity::isCritical); }
    template <typename... Args>
    void ErrorFmt(const char* fmt, Args... args) {
        Error(Format(fmt, args...));
    }
    template <typename... Args>
    void WarningFmt(const char* fmt, Args... args) {
        Warning(Format(fmt, args...));
    }
    template <typename... Args>
    void InfoFmt(const char* fmt, Args... args) {
        Info(Format(fmt, args...));
    }

    // Whether standard error is the service manager's journal (JOURNAL_STREAM
    // names its device and inode): then every entry is also written there,
    // one line each with the severity prefix the journal reads.
    static bool StderrIsJournal();

    // Writes the queued entries to EVENT in one transaction. A database error
    // propagates: the entry being written is lost, the entries behind it go
    // back to the front of the queue. A critical entry is stored as an error
    // followed by the restart text, then the exit handler runs, also when the
    // write failed. Timer job, every second.
    void Flush();

    // Flushes, then reads EVENT in ID order; `filter` is a set of severities
    // (bit i = severity i), empty for all.
    void Query(TCoreLogList& list, uint8_t filter);

    // Deletes every entry.
    void Clear();

    // The statement Query runs for a filter.
    static std::string QuerySQL(uint8_t filter);

    int QueuedCount();

private:
    void Add(std::string text, TLogItemSeverity severity);

    TCoreDB& db_;
    TExitHandler exit_handler_;
    const bool journal_;
    TMutex queue_mutex_;
    std::vector<std::unique_ptr<TCoreLogItem>> queue_ GUARDED_BY(queue_mutex_);
    // Serialises flushes, so entries keep their order in the table.
    TMutex flush_mutex_;
};

}  // namespace qb
