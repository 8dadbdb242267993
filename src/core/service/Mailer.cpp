/*
 * Runs the mail delivery thread: Execute waits one period at a time and calls DeliveryCycle, which
 * first applies settings handed over by other threads and then sends queued mails oldest first
 * until the queue is empty, the thread stops or the error budget is spent. A mail leaves the
 * queue, by its ticket, only once it was sent or dropped. SendTest goes around the queue with a
 * client of its own.
 */
#include "core/service/Mailer.h"

#include <cerrno>

#include "lib/Error.h"

namespace qb {

namespace {

// A text for the log with its control characters shown as "?".
std::string Printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

}  // namespace

TCoreMailer::TCoreMailer(TCoreMailQueue& queue, TLogs logs, TErrorSink critical)
    : TWaitableThread(std::move(critical)), queue_(queue), logs_(std::move(logs)) {
    // The client gets the thread's Terminated as its abort check.
    client_.SetAbortCheck([this] { return Terminated(); });
}

TCoreMailer::~TCoreMailer() {
    // The thread stops before the queue is emptied, so no cycle peeks or removes a mail while
    // TakeAll runs.
    Stop();
    const size_t left = queue_.TakeAll().size();
    if (left > 0) Log(logs_.warning, Format("%zu queued messages discarded due to shutdown", left));
}

void TCoreMailer::UpdateSettings(const TEmailSettings& settings) {
    TMutexGuard guard(settings_lock_);
    settings_ = settings;
    // The flag makes the next cycle pass the copy to client_ on the mailer thread, the only thread
    // that uses that client.
    settings_changed_ = true;
}

void TCoreMailer::SetCAFile(std::string path) {
    TMutexGuard guard(settings_lock_);
    ca_file_ = std::move(path);
    settings_changed_ = true;
}

void TCoreMailer::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    client_.SetTimeouts(connect, total);
}

void TCoreMailer::Execute() {
    while (!Terminated()) {
        switch (WaitForStop(period_)) {
            case TWaitResult::wrStopped:
                return;
            case TWaitResult::wrTimeout:
                DeliveryCycle();
                break;
            default:
                throw EHardException(Format("Error while waiting for object (%x)", errno));
        }
    }
}

void TCoreMailer::DeliveryCycle() {
    {
        TMutexGuard guard(settings_lock_);
        // The client is reconfigured only when something changed, and while the settings lock is
        // held.
        if (settings_changed_) {
            client_.SetCAFile(ca_file_);
            client_.Configure(settings_);
            enabled_ = settings_.Enabled();
            settings_changed_ = false;
        }
    }
    // Mails stay queued while mail is off or sending is not allowed.
    if (!enabled_ || !sending_allowed_) return;

    // error_count_ is reset only here, so three transient errors over any number of cycles start a
    // pause: the first paused cycle logs, and the 120th resets the counts and still returns, so
    // sending resumes on the cycle after it.
    if (error_count_ > 2) {
        if (pause_count_ == 0) {
            Log(logs_.warning, Format("Giving up after %d SMTP errors", error_count_));
        }
        ++pause_count_;
        if (pause_count_ >= kPauseCycles) {
            Log(logs_.info, Format("Recovering after %d SMTP errors", error_count_));
            error_count_ = 0;
            pause_count_ = 0;
        }
        return;
    }

    while (!Terminated() && error_count_ < 3) {
        TCoreEmailMessage message;
        uint64_t ticket = 0;
        const size_t queued = queue_.PeekOldest(message, ticket);
        if (queued == 0) break;
        // Attempts are counted per head-of-queue mail. Example: a mail that keeps failing
        // transiently uses attempts 1 to 3 in one cycle, the pause follows, and the sixth attempt
        // in the next sending cycle drops it.
        if (ticket != failing_ticket_) {
            failing_ticket_ = ticket;
            failed_attempts_ = 0;
        }
        try {
            client_.Send(message);
            queue_.RemoveOldest(ticket);
            // The connection stays open between the mails of one cycle and closes after the last
            // queued one.
            if (queued == 1) client_.Disconnect();
        } catch (const ESmtpError& e) {
            client_.Disconnect();
            // A permanent refusal drops the mail without counting toward the pause.
            if (e.Permanent()) {
                Log(logs_.error, Format("The mail \"%s\" to %s was refused and dropped: %s",
                                        Printable(message.subject).c_str(),
                                        Printable(message.recipients).c_str(), e.what()));
                queue_.RemoveOldest(ticket);
                continue;
            }
            Log(logs_.warning, Format("SMTP error: %s", e.what()));
            ++error_count_;
            if (++failed_attempts_ >= kMaxAttempts) {
                Log(logs_.error,
                    Format("The mail \"%s\" to %s was dropped after %d failed attempts",
                           Printable(message.subject).c_str(),
                           Printable(message.recipients).c_str(), failed_attempts_));
                queue_.RemoveOldest(ticket);
            }
        }
    }
}

void TCoreMailer::SendTest(const std::string& recipients, const TEmailSettings& settings) const {
    if (!sending_allowed_) throw ESoftException("Mail cannot be sent from this process");
    // Only the CA file is taken from the shared state; the request's settings configure this
    // client, and client_ is not touched.
    TSmtpClient client;
    {
        TMutexGuard guard(settings_lock_);
        client.SetCAFile(ca_file_);
    }
    client.Configure(settings);
    client.Send({recipients, kTestSubject, kTestBody});
    client.Disconnect();
}

}  // namespace qb
