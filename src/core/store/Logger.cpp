/*
 * Implements the event logger. Add queues entries under the queue mutex. Flush holds the flush
 * mutex, swaps the queue out, mirrors each entry to the journal when standard error is one, and
 * writes the batch to EVENT in one transaction under the database lock. A critical entry is stored
 * as an error followed by the restart text, and it triggers the exit handler whether or not the
 * write succeeded. If the write fails, the unwritten entries are requeued ahead of newer ones.
 * Query flushes first and then reads with a statement built from a severity bit set.
 */
#include "core/store/Logger.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/DateTime.h"
#include "core/store/DB.h"

namespace qb {

// The time stamp is taken here, so MESSAGE_TIME is when the entry was queued, not when a later
// Flush wrote it.
TCoreLogItem::TCoreLogItem(std::string msg, TLogItemSeverity severity) {
    SetMsg(std::move(msg));
    SetSeverity(severity);
    SetTimeStamp(Now());
}

namespace {

// The journal's levels: critical, error, warning, informational.
const char* JournalPrefix(TLogItemSeverity severity) {
    switch (severity) {
        case TLogItemSeverity::isCritical:
            return "<2>";
        case TLogItemSeverity::isError:
            return "<3>";
        case TLogItemSeverity::isWarning:
            return "<4>";
        case TLogItemSeverity::isInfo:
            return "<6>";
    }
    // Reached only for a value outside the four named severities, which is then journaled at the
    // error level.
    return "<3>";
}

// One journal line per line of the text, so that no line loses its level.
void WriteJournalEntry(const TCoreLogItem& item) {
    const char* prefix = JournalPrefix(item.Severity());
    std::string_view rest = item.Msg();
    std::string out;
    // A do-while, so an empty message still yields one prefixed line. For example, "a\nb" becomes
    // "<3>a\n<3>b\n", and "a\n" becomes just "<3>a\n" because the empty remainder ends the loop.
    do {
        const size_t end = rest.find('\n');
        out += prefix;
        out += rest.substr(0, end);
        out += '\n';
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    } while (!rest.empty());
    std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

bool TCoreLogger::StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // JOURNAL_STREAM must parse as two numbers "device:inode". Anything else, or a mismatch with
    // what fstat reports for descriptor 2, means standard error is not the journal.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(2, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

TCoreLogger::TCoreLogger(TCoreDB& db, TExitHandler exit_handler)
    : db_(db), exit_handler_(std::move(exit_handler)), journal_(StderrIsJournal()) {
    if (!exit_handler_) {
        // std::_Exit skips destructors and atexit handlers, so the logger's destructor does not
        // flush again on the way out.
        exit_handler_ = [](int code) { std::_Exit(code); };
    }
}

TCoreLogger::~TCoreLogger() {
    try {
        // An exception escaping a destructor would terminate the process, so a failed last flush
        // is only reported on standard error.
        Flush();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qbcore: the last event log entries could not be written: %s\n",
                     e.what());
    }
}

void TCoreLogger::Add(std::string text, TLogItemSeverity severity) {
    auto item = std::make_unique<TCoreLogItem>(std::move(text), severity);
    TMutexGuard lock(queue_mutex_);
    queue_.push_back(std::move(item));
}

int TCoreLogger::QueuedCount() {
    TMutexGuard lock(queue_mutex_);
    return static_cast<int>(queue_.size());
}

void TCoreLogger::Flush() {
    TMutexGuard flush_lock(flush_mutex_);
    std::vector<std::unique_ptr<TCoreLogItem>> batch;
    {
        // Swap the queue out so loggers never wait for the database.
        TMutexGuard lock(queue_mutex_);
        // The queue mutex is held only for this swap. Add never waits for the database; only other
        // flushes wait, on the flush mutex.
        batch.swap(queue_);
    }
    if (batch.empty()) return;

    bool critical = false;
    for (const auto& item : batch) {
        // The flag stops a requeued entry from being journaled a second time when the next flush
        // retries it.
        if (journal_ && !item->Journaled()) {
            WriteJournalEntry(*item);
            item->SetJournaled();
        }
        if (item->Severity() == TLogItemSeverity::isCritical) {
            critical = true;
            // Standard error keeps what made the core restart even if the
            // database cannot.
            if (!journal_) std::fprintf(stderr, "qbcore: critical: %s\n", item->Msg().c_str());
        }
    }
    if (journal_) std::fflush(stderr);

    // Counts the entries inserted so far. On failure it is the index of the entry that threw. For
    // example, in a batch of 5 that fails on the third, written is 2: entries 0, 1, 3 and 4 are
    // requeued (0 and 1 because the rollback undid them), and entry 2 is dropped.
    size_t written = 0;
    try {
        TSQLiteLockGuard db_lock(db_);
        TSQLiteTransaction transaction(db_);
        db_.OpenQuery(
            "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES (?, ?, ?)");
        auto insert = [this](const std::string& text, TDateTime time, TLogItemSeverity sev) {
            db_.BindText(1, text);
            db_.BindDateTime(2, time);
            db_.BindInteger(3, static_cast<int32_t>(sev));
            db_.Exec();
        };
        for (; written < batch.size(); ++written) {
            TCoreLogItem& item = *batch[written];
            if (item.Severity() == TLogItemSeverity::isCritical) {
                // The table never receives the critical severity: the entry becomes an error, and
                // the restart text follows it with the flush time.
                insert(item.Msg(), item.TimeStamp(), TLogItemSeverity::isError);
                insert(kRestartText, Now(), TLogItemSeverity::isError);
            } else {
                insert(item.Msg(), item.TimeStamp(), item.Severity());
            }
        }
        db_.FreeQuery();
        transaction.Commit();
    } catch (...) {
        if (critical) {
            std::fprintf(stderr, "qbcore: the event log could not be written; restarting\n");
            // The default handler never returns. The requeue and rethrow below run only when a
            // replaced handler returns.
            exit_handler_(kCriticalExitCode);
        }
        // The transaction rolled back: everything but the failing entry goes
        // back to the front of the queue.
        TMutexGuard lock(queue_mutex_);
        std::vector<std::unique_ptr<TCoreLogItem>> requeue;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (i != written) requeue.push_back(std::move(batch[i]));
        }
        // Entries queued while this flush ran go behind the requeued ones, so table order stays
        // queue order.
        for (auto& item : queue_) requeue.push_back(std::move(item));
        queue_.swap(requeue);
        throw;
    }
    // Reached only after the commit, so the restart happens with the critical entry stored.
    if (critical) exit_handler_(kCriticalExitCode);
}

std::string TCoreLogger::QuerySQL(uint8_t filter) {
    std::vector<std::string> lines{"SELECT * FROM EVENT"};
    // For example, filter 5 (bits 0 and 2) yields "SELECT * FROM EVENT / WHERE / MESSAGE_TYPE = 0
    // / OR / MESSAGE_TYPE = 2 / ORDER BY ID", one part per line.
    if (filter != 0) {
        lines.emplace_back("WHERE");
        for (int i = 0; i < 8; ++i) {
            if ((filter & (1u << i)) == 0) continue;
            lines.push_back("MESSAGE_TYPE = " + std::to_string(i));
            lines.emplace_back("OR");
        }
        // A non-zero filter always added at least one "OR", so this drops the trailing one.
        lines.pop_back();
    }
    lines.emplace_back("ORDER BY ID");
    std::string sql;
    for (const auto& line : lines) {
        if (!sql.empty()) sql += '\n';
        sql += line;
    }
    return sql;
}

void TCoreLogger::Query(TCoreLogList& list, uint8_t filter) {
    // Flushing first makes entries queued before the call visible to the query; Flush may throw or
    // end the process.
    Flush();
    TSQLiteLockGuard db_lock(db_);
    db_.OpenQuery(QuerySQL(filter));
    try {
        while (db_.Next()) {
            auto item = std::make_unique<TCoreLogItem>();
            item->SetID(static_cast<uint32_t>(db_.GetFieldAsInt64("ID")));
            item->SetMsg(db_.GetFieldAsString("MESSAGE_TEXT"));
            item->SetTimeStamp(db_.GetFieldAsDateTime("MESSAGE_TIME"));
            item->SetSeverity(static_cast<TLogItemSeverity>(db_.GetFieldAsInteger("MESSAGE_TYPE")));
            list.Add(std::move(item));
        }
    } catch (...) {
        // The statement is freed before the lock guard releases the database lock.
        db_.FreeQuery();
        throw;
    }
    db_.FreeQuery();
}

void TCoreLogger::Clear() {
    TSQLiteLockGuard db_lock(db_);
    // Only rows already written are deleted. Entries still queued are written by the next flush.
    db_.ExecSQL("DELETE FROM EVENT");
}

}  // namespace qb
