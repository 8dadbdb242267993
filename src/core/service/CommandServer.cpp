#include "core/service/CommandServer.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <vector>

#include "common/Base64Stream.h"
#include "common/Compress.h"
#include "common/DateTime.h"
#include "common/Error.h"
#include "common/Remoting.h"
#include "core/engine/Adapters.h"
#include "core/policy/Process.h"
#include "core/policy/QuotaEngine.h"
#include "core/policy/Rule.h"
#include "core/policy/Shaping.h"
#include "core/service/ConfigCommands.h"
#include "core/service/MailCommands.h"
#include "core/service/Main.h"
#include "core/service/QuotaCommands.h"
#include "core/service/Timer.h"
#include "core/service/UsageCommands.h"
#include "core/store/DB.h"
#include "core/store/Logger.h"
#include "core/store/Settings.h"

namespace qb {

namespace {

constexpr const char* kForbidden = "Forbidden command in limited session";
constexpr const char* kUnimplemented = "Unimplemented command";
// A restored database may not unpack beyond this.
constexpr uint64_t kMaxRestoredDatabase = 4ull << 30;

// The request reader with the session's kind and the one in-place change the
// server makes to a request (a masked password put back).
class TCoreCMDReader : public TCMDReader {
public:
    using TCMDReader::TCMDReader;

    bool Limited() const { return limited_; }
    void SetLimited(bool value) { limited_ = value; }

    // Sets the text of the current element's child `name`, when it exists.
    void ReplaceChildText(std::string_view name, const std::string& value) {
        pugi::xml_node child = current_.child(std::string(name).c_str());
        if (child) child.text().set(value.c_str());
    }

    // The text of the child `name` where the document holds it (valid while
    // the document lives), when it is one piece of text; otherwise a copy in
    // `copy` (several pieces, CDATA sections) viewed.
    std::string_view ChildText(std::string_view name, std::string& copy) const {
        pugi::xml_node child = current_.child(std::string(name).c_str());
        pugi::xml_node text = child.first_child();
        if (child && text && !text.next_sibling() && text.type() == pugi::node_pcdata) {
            return text.value();
        }
        copy = ReadString(name);
        return copy;
    }

private:
    bool limited_ = false;
};

// The reply writer: the reply's text goes straight into the reply body (10,000
// rules make about 18 MB, which a document in memory would hold several times
// over). One extra: masking an element of every item of a list under root.
class TCoreCMDWriter : public TCMDWriter {
public:
    explicit TCoreCMDWriter(std::string& stream) : TCMDWriter(stream, TXMLWriteMode::wmDirect) {}

    // From here on, the non-empty `element` of every item of the list `list`
    // written under root carries the mask instead of its text.
    void MaskListElement(std::string_view list, std::string_view element) {
        mask_list_ = list;
        mask_element_ = element;
    }

    void WriteString(std::string_view name, std::string_view value) override {
        if (!mask_element_.empty() && !value.empty() && name == mask_element_ && OpenDepth() == 3 &&
            OpenName(1) == mask_list_) {
            value = kMaskedSecret;
        }
        TCMDWriter::WriteString(name, value);
    }

private:
    std::string mask_list_;
    std::string mask_element_;
};

// A private folder (0700) next to the database for the temporary files of a
// backup or restore; removed with everything in it when the object goes.
class TPrivateTempDir {
public:
    explicit TPrivateTempDir(const std::string& near_file) {
        std::string dir = std::filesystem::path(near_file).parent_path().string();
        if (dir.empty()) dir = ".";
        std::string pattern = dir + "/tmpXXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) {
            throw EHardException(Format("A temporary folder cannot be created in %s (%s)",
                                        dir.c_str(), std::strerror(errno)));
        }
        path_ = buffer.data();
        ::chmod(path_.c_str(), 0700);
    }
    ~TPrivateTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TPrivateTempDir(const TPrivateTempDir&) = delete;
    TPrivateTempDir& operator=(const TPrivateTempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EHardException("The backup file cannot be read");
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Opens path for writing with mode 0600 (created new).
void WritePrivateFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw EHardException(Format("%s cannot be created", path.c_str()));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw EHardException(Format("%s cannot be written", path.c_str()));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw EHardException(Format("%s cannot be written", path.c_str()));
}

void CheckName(const TManagedItem& item) {
    if (item.Name().size() > kMaxItemNameLength) {
        throw ESoftException(Format("The name is too long (at most %u characters)",
                                    static_cast<unsigned>(kMaxItemNameLength)));
    }
}

uint32_t ReadID(const TXMLReader& reader, std::string_view name = "id") {
    return static_cast<uint32_t>(reader.ReadInteger(name));
}

// One request: the objects of the core and the two documents.
class TCommandRun {
public:
    TCommandRun(TCoreMain& core, TCoreCMDReader& reader, TCoreCMDWriter& writer)
        : core_(core), reader_(reader), writer_(writer) {}

    void Dispatch(TXMLCommand command);

private:
    void GetRules();
    void AddRule();
    void EditRule();
    void DelRule();
    void MoveRule();
    void DelAllRules();
    void EnableDisableRules();
    void GetSettings();
    void SetSettings();
    void GetAdapters();
    void ResetStream();
    void ResetRule();
    void GetLog();
    void EraseLog();
    void HWLookup();
    void DBBackup();
    void DBRestore();
    void GetRealTimeUsage();
    void GetStreams();

    TCoreMain& core_;
    TCoreCMDReader& reader_;
    TCoreCMDWriter& writer_;
};

void TCommandRun::Dispatch(TXMLCommand command) {
    switch (command) {
        case TXMLCommand::XmlGetRules:
            return GetRules();
        case TXMLCommand::XmlAddRule:
            AddRule();
            return core_.ApplySchedules();
        case TXMLCommand::XmlEditRule:
            EditRule();
            return core_.ApplySchedules();
        case TXMLCommand::XmlDelRule:
            return DelRule();
        case TXMLCommand::XmlMoveRule:
            return MoveRule();
        case TXMLCommand::XmlDelAllRules:
            return DelAllRules();
        case TXMLCommand::XmlEnableDisableRules:
            EnableDisableRules();
            return core_.ApplySchedules();
        case TXMLCommand::XmlGetSettings:
            return GetSettings();
        case TXMLCommand::XmlSetSettings:
            return SetSettings();
        case TXMLCommand::XmlGetAdapters:
            return GetAdapters();
        case TXMLCommand::XmlResetStream:
            return ResetStream();
        case TXMLCommand::XmlResetRule:
            return ResetRule();
        case TXMLCommand::XmlGetLog:
            return GetLog();
        case TXMLCommand::XmlEraseLog:
            return EraseLog();
        case TXMLCommand::XmlHWLookup:
            return HWLookup();
        case TXMLCommand::XmlDBBackup:
            return DBBackup();
        case TXMLCommand::XmlDBRestore:
            return DBRestore();
        case TXMLCommand::XmlGetRealTimeUsage:
            return GetRealTimeUsage();
        case TXMLCommand::XmlGetStreams:
            return GetStreams();
        case TXMLCommand::XmlGetUsageGrouped:
            return RunGetUsageGrouped(core_, reader_, writer_);
        case TXMLCommand::XmlGetUsageUngrouped:
            return RunGetUsageUngrouped(core_, reader_, writer_);
        default:
            if (RunQuotaCommand(core_, command, reader_, writer_)) return;
            if (RunConfigListCommand(core_, command, reader_, writer_)) return;
            if (RunMailCommand(core_, command, reader_, writer_)) return;
            throw ESoftException(kUnimplemented);
    }
}

// --- rules ---

void TCommandRun::GetRules() {
    TCoreRuleList& rules = core_.Rules();
    // Takes the list lock only to take the counters out: the database work
    // runs without it. The totals written below count every byte anyway.
    rules.FlushUsage(Now());
    if (reader_.Limited()) writer_.MaskListElement("items", "userpassword");
    TLockableGuard guard(rules);
    rules.SaveToXML(writer_, "items");
}

void TCommandRun::AddRule() {
    TXMLPositionGuard position(reader_);
    reader_.SelectElement("item");
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->LoadFromXML(reader_);
    CheckName(*rule);
    // A limited session cannot know a password; its mask sets none.
    if (reader_.Limited() && rule->UserPassword() == kMaskedSecret) rule->SetUserPassword("");
    const uint32_t before_id = rule->ID();
    const bool quota = rule->RateType() == TRuleRateType::rtQuota;
    TCoreRuleList& rules = core_.Rules();
    {
        TLockableGuard guard(rules);
        if (before_id == 0) {
            rules.AddRule(std::move(rule));
        } else {
            rules.ItemByID(before_id);  // an unknown target changes nothing
            rules.InsertRuleAt(std::move(rule), before_id);
        }
    }
    // A quota rule's streams run at its quota's rate from the first frame.
    if (quota) core_.QuotaEngine().EvaluateQuotas(true);
}

void TCommandRun::EditRule() {
    TXMLPositionGuard position(reader_);
    reader_.SelectElement("item");
    if (reader_.ReadString("name").size() > kMaxItemNameLength) {
        throw ESoftException(Format("The name is too long (at most %u characters)",
                                    static_cast<unsigned>(kMaxItemNameLength)));
    }
    TCoreRuleList& rules = core_.Rules();
    {
        TLockableGuard guard(rules);
        if (reader_.Limited() && reader_.ReadString("userpassword") == kMaskedSecret) {
            const TCoreRuleItem* live = rules.ItemByID(ReadID(reader_));
            reader_.ReplaceChildText("userpassword", live->UserPassword());
        }
        rules.UpdateRule(reader_);
    }
    // A new rate type or quota takes effect at once.
    core_.QuotaEngine().EvaluateQuotas(true);
}

void TCommandRun::DelRule() {
    // The rule's quota boosts go with it.
    core_.QuotaEngine().DeleteRule(ReadID(reader_));
}

void TCommandRun::MoveRule() {
    const uint32_t sid = ReadID(reader_, "sid");
    const uint32_t tid = ReadID(reader_, "tid");
    TCoreRuleList& rules = core_.Rules();
    TLockableGuard guard(rules);
    rules.MoveRule(sid, tid);
}

void TCommandRun::DelAllRules() {
    TCoreRuleList& rules = core_.Rules();
    TLockableGuard guard(rules);
    rules.DeleteAllRules();
}

void TCommandRun::EnableDisableRules() {
    const bool enabled = reader_.ReadBool("enabled");
    TCoreRuleList& rules = core_.Rules();
    TLockableGuard guard(rules);
    rules.EnableAllRules(enabled);
}

// --- settings ---

void TCommandRun::GetSettings() {
    TCoreSettings& settings = core_.Settings();
    TLockGuard guard(settings.SettingsLock());
    TXMLPositionGuard position(writer_);
    writer_.OpenElement("item");
    if (reader_.Limited()) {
        settings.MaskedCopy(kMaskedSecret)->SaveToXML(writer_);
    } else {
        settings.SaveToXML(writer_);
    }
}

void TCommandRun::SetSettings() {
    TXMLPositionGuard position(reader_);
    reader_.SelectElement("item");
    TCoreSettings& settings = core_.Settings();
    {
        TLockGuard guard(settings.SettingsLock());
        // Read into a copy: a request that fails half-way changes nothing.
        TCommonSettings incoming;
        incoming.AssignAll(settings);
        incoming.LoadFromXML(reader_);
        TCommonSettings former;
        former.AssignAll(settings);
        settings.AssignAll(incoming);
        try {
            settings.Save();
        } catch (...) {
            settings.AssignAll(former);
            throw;
        }
        // The shaping values and stream limits reach the rules.
        core_.ApplyShapingSettings();
    }
    // A shorter retention takes effect at once.
    core_.Maintain();
}

// --- adapters, streams, usage ---

void TCommandRun::GetAdapters() {
    TCoreAdapterList& adapters = core_.Adapters();
    TLockableGuard guard(adapters);
    adapters.SaveToXML(writer_, "items");
}

void TCommandRun::ResetStream() {
    const uint32_t id = ReadID(reader_);
    TCoreRuleList& rules = core_.Rules();
    TLockableGuard guard(rules);
    rules.RemoveStream(id);
}

void TCommandRun::ResetRule() {
    const uint32_t id = ReadID(reader_);
    TCoreRuleList& rules = core_.Rules();
    TLockableGuard guard(rules);
    if (id != 0) rules.ItemByID(id);
    rules.RemoveStreams(id);
}

void TCommandRun::GetRealTimeUsage() {
    const int32_t wanted = reader_.ReadInteger("items");
    // Takes the rule list lock itself, in turns.
    const TCoreLiveUsage usage =
        core_.Rules().LiveUsage(wanted > 0 ? static_cast<uint32_t>(wanted) : 0);
    usage.items->SaveToXML(writer_, "items");
    writer_.WriteInt64("in", static_cast<int64_t>(usage.in_total));
    writer_.WriteInt64("out", static_cast<int64_t>(usage.out_total));
    core_.FrameProcessor().SetLastLiveUsageRequest(core_.Timer().Ticks());
}

void TCommandRun::GetStreams() {
    const uint32_t id = ReadID(reader_);
    TCoreRuleList& rules = core_.Rules();
    TLockableGuard guard(rules);
    rules.ItemByID(id)->Streams().SaveToXML(writer_, "items");
}

// --- event log ---

void TCommandRun::GetLog() {
    const uint8_t filter = static_cast<uint8_t>(reader_.ReadInteger("items") & 0x0F);
    TCoreLogList list;
    core_.Logger().Query(list, filter);
    list.SaveToXML(writer_, "items");
}

void TCommandRun::EraseLog() { core_.Logger().Clear(); }

void TCommandRun::HWLookup() {
    const TIPAddr addr = TIPAddr::Parse(reader_.ReadString("item"));
    const std::optional<THWAddr> hw = ResolveHWAddr(addr);
    writer_.WriteString("item", hw ? hw->AsString() : THWAddr().AsString());
}

// --- backup and restore ---

void TCommandRun::DBBackup() {
    TCoreDB& db = core_.DB();
    TPrivateTempDir temp(db.FileName());
    const std::string file = temp.File("backup.db");
    db.CreateBackup(file, false);
    std::string data = ReadWholeFile(file);
    std::string packed = CompressStream(data);
    data.clear();
    data.shrink_to_fit();
    writer_.WriteString("item", EncodeBase64(packed));
}

void TCommandRun::DBRestore() {
    TCoreDB& db = core_.DB();
    TPrivateTempDir temp(db.FileName());
    const std::string upload = temp.File("upload.db");
    {
        // Decoded from the request's own text a block at a time and unpacked
        // straight into the file: neither the text nor the packed bytes are
        // copied whole, and a small bomb cannot fill memory.
        std::string copy;
        const std::string_view text = reader_.ChildText("item", copy);
        WritePrivateFile(upload, "");
        TBase64DecodeBuffer decoded(text);
        std::istream in(&decoded);
        in.exceptions(std::ios::badbit);  // a decoding error leaves the read as it is
        std::ofstream out(upload, std::ios::binary | std::ios::trunc);
        DecompressStream(in, out, kMaxRestoredDatabase);
        out.close();
        if (!out) throw EHardException("The uploaded database cannot be written");
    }
    // The upload is checked on a read-only connection and copied into a
    // scratch database, which is upgraded to this program's schema. Only a
    // scratch copy that got through all of it goes near the live database.
    const std::string scratch_dir = temp.File("scratch");
    {
        TCoreDB scratch(scratch_dir);
        {
            TSQLiteLockGuard scratch_lock(scratch);
            scratch.RestoreBackup(upload, TCoreDB::RestoreCheck());
        }
        // Every list the core loads must load from it, or the core would be
        // left with a database it cannot start on.
        TCoreMain::CheckConfiguration(scratch);
    }
    const std::string scratch_file = TCoreDB::FilePath(scratch_dir);

    TCoreSettings& settings = core_.Settings();
    TLockGuard settings_guard(settings.SettingsLock());
    TCoreRuleList& rules = core_.Rules();
    TLockableGuard rules_guard(rules);
    // What the streams counted so far belongs to the database being replaced.
    rules.FlushUsage(Now());
    {
        TSQLiteLockGuard db_lock(db);
        db.RestoreBackup(scratch_file, TCoreDB::RestoreCheck());
    }
    // Another database: its rules and streams are read afresh, not compared
    // with the ones of the database it replaced.
    rules.Load();
    core_.ReloadConfiguration();
    writer_.WriteString("pass", settings.UserPassword());
}

}  // namespace

void TuneAllocatorForLargeReplies() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

bool LimitedAllows(TXMLCommand command, TLimitedEnabledSet rights) {
    using C = TXMLCommand;
    using L = TLimitedEnabled;
    switch (command) {
        case C::XmlAddRule:
            return rights.Contains(L::leRuleAdd);
        case C::XmlEditRule:
        case C::XmlEnableDisableRules:
            return rights.Contains(L::leRuleEdit);
        case C::XmlDelRule:
        case C::XmlDelAllRules:
            return rights.Contains(L::leRuleRemove);
        case C::XmlMoveRule:
            return rights.Contains(L::leRuleMove);
        case C::XmlResetStream:
        case C::XmlResetRule:
            return rights.Contains(L::leRuleReset);
        case C::XmlAddQuota:
            return rights.Contains(L::leQuotaAdd);
        case C::XmlEditQuota:
            return rights.Contains(L::leQuotaEdit);
        case C::XmlDelQuota:
            return rights.Contains(L::leQuotaRemove);
        case C::XmlAddQuotaBoost:
        case C::XmlDelQuotaBoost:
            return rights.Contains(L::leQuotaBoost);
        case C::XmlAddGroup:
        case C::XmlEditGroup:
        case C::XmlDelGroup:
        case C::XmlAddBridge:
        case C::XmlEditBridge:
        case C::XmlDelBridge:
        case C::XmlAddSchedule:
        case C::XmlEditSchedule:
        case C::XmlDelSchedule:
        case C::XmlAddMapping:
        case C::XmlEditMapping:
        case C::XmlDelMapping:
        case C::XmlAddNotification:
        case C::XmlEditNotification:
        case C::XmlDelNotification:
        case C::XmlAddWebFile:
        case C::XmlEditWebFile:
        case C::XmlDelWebFile:
        case C::XmlSetSettings:
        case C::XmlEraseLog:
        case C::XmlDBRestore:
        // A backup holds every password; a test mail can be sent anywhere.
        case C::XmlDBBackup:
        case C::XmlEmailTest:
            return false;
        default:
            return true;
    }
}

TCoreHttpCommandServer::TCoreHttpCommandServer(TCoreMain& core) : core_(core) {
    SetServedMethods(hmPost);
    SetAuthenticatedMethods(hmPost);
    SetCompressReplies(true);
    SetKeepAlive(true);
}

TCoreHttpCommandServer::~TCoreHttpCommandServer() { Stop(); }

bool TCoreHttpCommandServer::CheckLogin(const TCommonSettings& settings, const std::string& user,
                                        const std::string& password, bool loopback, bool& limited) {
    limited = false;
    // Both comparisons always run, so the time taken does not tell which
    // password came close.
    const bool is_admin = ConstantTimeEquals(user, "admin");
    const bool full = ConstantTimeEquals(password, settings.UserPassword());
    const bool part = ConstantTimeEquals(password, settings.LimitedPassword());
    if (!is_admin) return false;
    if (full && (!settings.UserPassword().empty() || loopback)) return true;
    if (part && !settings.LimitedPassword().empty()) {
        limited = true;
        return true;
    }
    return false;
}

bool TCoreHttpCommandServer::AuthenticatePost(const TCoreHttpRequest& request, bool& limited) {
    TCoreSettings& settings = core_.Settings();
    TLockGuard guard(settings.SettingsLock());
    return CheckLogin(settings, request.user_name, request.password, request.remote_loopback,
                      limited);
}

void TCoreHttpCommandServer::HandlePost(TCoreHttpRequest& request, TCoreHttpResponse& response) {
    response.body = ExecuteInPlace(request.body, request.limited);
}

std::string TCoreHttpCommandServer::Execute(const std::string& request, bool limited) {
    std::string copy = request;
    return ExecuteInPlace(copy, limited);
}

size_t XMLNodeBound(std::string_view text) {
    size_t bound = 1;
    for (const char c : text) {
        if (c == '<') {
            bound += 2;
        } else if (c == '=') {
            ++bound;
        }
    }
    return bound;
}

std::string TCoreHttpCommandServer::ExecuteInPlace(std::string& request, bool limited) {
    // The bound is taken before the parser sees the text, and given back when
    // the document is gone.
    const size_t nodes = XMLNodeBound(request);
    if (nodes > kMaxRequestNodes) {
        CountRequest(TXMLCommand::XmlInvalidCommand, TCommandOutcome::coUnreadable);
        Fail(413, Format("The request document holds too many elements to be read (up to %zu "
                         "nodes; at most %zu)",
                         nodes, kMaxRequestNodes));
    }
    if (nodes_in_use_.fetch_add(nodes) + nodes > kMaxConcurrentRequestNodes) {
        nodes_in_use_.fetch_sub(nodes);
        CountRequest(TXMLCommand::XmlInvalidCommand, TCommandOutcome::coUnreadable);
        Fail(413,
             "Other large requests are being read; the request can be sent again once they are "
             "done");
    }
    struct TGiveBack {
        std::atomic<size_t>& in_use;
        size_t nodes;
        ~TGiveBack() { in_use.fetch_sub(nodes); }
    } give_back{nodes_in_use_, nodes};

    TCoreCMDReader reader(request, true);
    reader.SetLimited(limited);
    try {
        reader.Load();  // an unreadable document leaves here: HTTP 500
    } catch (...) {
        CountRequest(TXMLCommand::XmlInvalidCommand, TCommandOutcome::coUnreadable);
        throw;
    }

    std::string reply;
    TCoreCMDWriter writer(reply);
    const TXMLCommand command = reader.Command();
    TCommandOutcome result = TCommandOutcome::coFailed;
    try {
        if (limited) {
            TLimitedEnabledSet rights;
            {
                TCoreSettings& settings = core_.Settings();
                TLockGuard guard(settings.SettingsLock());
                rights = settings.LimitedEnabledSet();
            }
            if (!LimitedAllows(command, rights)) {
                result = TCommandOutcome::coRefused;
                throw ESoftException(kForbidden);
            }
        }
        TCommandRun(core_, reader, writer).Dispatch(command);
        writer.SetSuccess(true);
        result = TCommandOutcome::coOk;
    } catch (const std::exception& e) {
        writer.SetSuccess(false);
        writer.SetMessage(e.what());
    }
    CountRequest(command, result);
    writer.SetCommand(command);
    writer.Flush();
    return reply;
}

std::string_view CommandOutcomeName(TCommandOutcome outcome) {
    switch (outcome) {
        case TCommandOutcome::coOk:
            return "ok";
        case TCommandOutcome::coFailed:
            return "failed";
        case TCommandOutcome::coRefused:
            return "refused";
        case TCommandOutcome::coUnreadable:
            return "unreadable";
    }
    return "unknown";
}

void TCoreHttpCommandServer::CountRequest(TXMLCommand command, TCommandOutcome outcome) {
    const auto index = static_cast<size_t>(command);
    if (index >= requests_.size()) return;
    requests_[index][static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t TCoreHttpCommandServer::RequestCount(TXMLCommand command, TCommandOutcome outcome) const {
    const auto index = static_cast<size_t>(command);
    if (index >= requests_.size()) return 0;
    return requests_[index][static_cast<size_t>(outcome)].load(std::memory_order_relaxed);
}

}  // namespace qb
