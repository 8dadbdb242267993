#pragma once

// The mailer: one thread that delivers the queued notification mails over
// SMTP, one delivery cycle a second. After three SMTP errors it pauses for
// 120 cycles, then tries again. A mail the server refuses with a permanent
// reply, or one that failed kMaxAttempts times, is dropped with an error
// entry, so no mail blocks the queue for good. Mails wait in the queue while
// mail is switched off; they are kept in memory only.
//
// The mailer takes no lock of the rule list or of any configuration list:
// the queue's own leaf lock is held only to copy or remove a mail, and its
// settings lock only to copy the settings.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "common/Lock.h"
#include "common/Settings.h"
#include "core/base/Types.h"
#include "core/policy/Notifications.h"
#include "core/service/SmtpClient.h"

namespace qb {

class TCoreMailer final : public TWaitableThread {
public:
    using TLog = std::function<void(const std::string&)>;
    struct TLogs {
        TLog info;
        TLog warning;
        TLog error;
    };
    static constexpr int kPauseCycles = 120;
    static constexpr int kMaxAttempts = 6;
    static constexpr const char* kTestSubject = "Test message from Brandlewick Quenbrook";
    static constexpr const char* kTestBody = "This is a test message from Brandlewick Quenbrook";

    // The queue must outlive the mailer.
    TCoreMailer(TCoreMailQueue& queue, TLogs logs, TErrorSink critical);
    // Stops the thread; mails still queued are discarded with a warning.
    ~TCoreMailer() override;

    // Takes a copy of the mail settings for the next cycle. Any thread.
    void UpdateSettings(const TEmailSettings& settings);

    // Fuzzing: false keeps every mail in the process; the cycles leave the
    // queue alone and SendTest refuses.
    void SetSendingAllowed(bool allowed) { sending_allowed_ = allowed; }

    // Tests: the time between cycles (1 s), certificates to trust instead of
    // the system's, the SMTP time-outs.
    void SetCyclePeriod(std::chrono::milliseconds period) { period_ = period; }
    void SetCAFile(std::string path);
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

    // One delivery cycle; the thread runs one per period. Tests call it
    // directly on a mailer they did not start.
    void DeliveryCycle();

    // Sends the test mail to `recipients` with these settings on the
    // caller's thread and a client of its own; the queue is not involved.
    // Errors raise (ESoftException, ESmtpError).
    void SendTest(const std::string& recipients, const TEmailSettings& settings) const;

protected:
    void Execute() override;

private:
    void Log(const TLog& log, const std::string& text) const {
        if (log) log(text);
    }

    TCoreMailQueue& queue_;
    TLogs logs_;
    std::chrono::milliseconds period_{1000};
    std::atomic<bool> sending_allowed_{true};
    TSmtpClient client_;  // the mailer thread's (or the test's) only

    mutable TMutex settings_lock_;
    TEmailSettings settings_ GUARDED_BY(settings_lock_);
    bool settings_changed_ GUARDED_BY(settings_lock_) = false;
    std::string ca_file_ GUARDED_BY(settings_lock_);

    // The cycle's own state (mailer thread only).
    bool enabled_ = false;
    int error_count_ = 0;
    int pause_count_ = 0;
    uint64_t failing_ticket_ = 0;  // the oldest mail's ticket while it fails
    int failed_attempts_ = 0;
};

}  // namespace qb
