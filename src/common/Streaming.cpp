/*
 * Encodes and decodes the XML documents exchanged as commands and replies, together with
 * locale-independent conversions for integers, booleans and floats and a table that maps command
 * ordinals to names. Writer and reader share a cursor base that holds a pugixml document, its
 * "root" node, the current node and a stack of saved positions. The writer either builds a pugixml
 * tree and serialises it with its own AppendElement and AppendText on Flush, or in direct mode
 * writes tags as the calls arrive, tracks the open elements and closes them once Pop or ToRoot
 * moves above them. The reader parses the whole buffer with pugixml, requires a "root" document
 * element, and reads each value from the first matching child of the current element, so a missing
 * element gives a default. The envelope classes write "command" and "status" under root after the
 * payload on Flush, and read them back right after Load.
 */
#include "common/Streaming.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/Error.h"

namespace qb {

namespace {

// Indexed by command ordinal, so the entry order must follow the enum values exactly; the two
// empty entries keep ordinals 48 and 49 in place so that later names still line up.
constexpr std::array<const char*, kXMLCommandCount> kCommandNames = {
    "XmlInvalidCommand",
    "XmlGetRules",
    "XmlAddRule",
    "XmlEditRule",
    "XmlDelRule",
    "XmlMoveRule",
    "XmlDelAllRules",
    "XmlEnableDisableRules",
    "XmlGetGroups",
    "XmlAddGroup",
    "XmlEditGroup",
    "XmlDelGroup",
    "XmlGetQuotas",
    "XmlAddQuota",
    "XmlEditQuota",
    "XmlDelQuota",
    "XmlGetSettings",
    "XmlSetSettings",
    "XmlGetAdapters",
    "XmlGetBridges",
    "XmlAddBridge",
    "XmlEditBridge",
    "XmlDelBridge",
    "XmlResetStream",
    "XmlResetRule",
    "XmlGetSchedules",
    "XmlAddSchedule",
    "XmlEditSchedule",
    "XmlDelSchedule",
    "XmlGetLog",
    "XmlEraseLog",
    "XmlGetUsageGrouped",
    "XmlGetUsageUngrouped",
    "XmlGetQuotaUsage",
    "XmlGetMappings",
    "XmlAddMapping",
    "XmlEditMapping",
    "XmlDelMapping",
    "XmlHWLookup",
    "XmlGetNotifications",
    "XmlAddNotification",
    "XmlEditNotification",
    "XmlDelNotification",
    "XmlEmailTest",
    "XmlDBBackup",
    "XmlDBRestore",
    "XmlGetRealTimeUsage",
    "XmlGetStreams",
    "",  // 48: unused
    "",  // 49: unused
    "XmlGetQuotaBoosts",
    "XmlAddQuotaBoost",
    "XmlDelQuotaBoost",
    "XmlGetWebFiles",
    "XmlAddWebFile",
    "XmlEditWebFile",
    "XmlDelWebFile",
};

constexpr char kRootName[] = "root";

// Only these four characters count as blanks; other control characters such as a vertical tab make
// a number invalid.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The message quotes the untrimmed input, so the blanks around the text stay visible in the error.
[[noreturn]] void ThrowInvalidInteger(std::string_view text) {
    throw EConvertError(Format("'%s' is not a valid integer value", std::string(text).c_str()));
}

// Decimal digits with an optional sign (when allow_sign), surrounded by blanks.
template <class T>
T ParseDecimal(std::string_view original, bool allow_sign) {
    // std::from_chars rejects both leading blanks and a leading '+', so both are stripped here
    // before parsing.
    std::string_view text = Trim(original);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (!allow_sign) ThrowInvalidInteger(original);
        if (text.front() == '+') text.remove_prefix(1);
    }
    // At this point a '+' has already been removed, and a '-' is left only when signs are allowed;
    // signed types let from_chars take the '-' itself, so the digit check looks one position
    // further.
    const size_t first_digit = (!text.empty() && text.front() == '-') ? 1 : 0;
    // Requiring a digit at once rejects "", "-" and "-x" here rather than depending on the parser;
    // "  42 " passes with value 42, while "42abc" reaches from_chars and fails the ptr == end
    // test.
    if (text.size() <= first_digit || text[first_digit] < '0' || text[first_digit] > '9') {
        ThrowInvalidInteger(original);
    }
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // An out-of-range value such as "2147483648" for int32_t gives errc::result_out_of_range and
    // raises the same message as malformed text.
    if (ec != std::errc() || ptr != end) ThrowInvalidInteger(original);
    return value;
}

template <class T>
std::string ToDecimal(T value) {
    // 32 bytes hold any 64-bit integer, which needs at most 20 digits plus a sign.
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, result.ptr);
}

bool NameEquals(const pugi::xml_node& node, std::string_view name) {
    return std::string_view(node.name()) == name;
}

// Text, CDATA and other node kinds do not count, so an element with text only stays on one line
// when indented.
bool HasElementChild(const pugi::xml_node& node) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) return true;
    }
    return false;
}

// Text content: only &, < and > are escaped; a line feed not preceded by a
// carriage return becomes CR LF.
void AppendText(std::string& out, std::string_view text) {
    // Runs of ordinary characters are appended in one piece; run marks where the next untouched
    // run starts. For example, "a<b" appends "a", then "&lt;", and finally "b" after the loop.
    size_t run = 0;  // start of the characters not yet appended
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '&' && c != '<' && c != '>' && c != '\n') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:  // '\n'
                // A lone LF becomes CR LF, while an existing CR LF is kept as it is; so "x\ny" is
                // written as "x\r\ny" and "x\r\ny" does not change. A lone CR passes through
                // unchanged.
                if (i == 0 || text[i - 1] != '\r') out += '\r';
                out += '\n';
                break;
        }
    }
    out.append(text.data() + run, text.size() - run);
}

// Element depth in documents we write is bounded by the nesting of our own
// objects, so recursion is fine here.
void AppendElement(std::string& out, const pugi::xml_node& element, bool indent, int depth) {
    if (indent) out.append(static_cast<size_t>(depth), '\t');
    out += '<';
    out += element.name();
    // An element with no children of any kind is written in self-closing form, which matches what
    // direct mode writes for an empty value.
    if (!element.first_child()) {
        out += "/>";
        if (indent) out += "\r\n";
        return;
    }
    out += '>';
    // Only elements with child elements put their children on separate lines; in mixed content the
    // text is written between the child lines with no indentation.
    const bool block = HasElementChild(element);
    if (block && indent) out += "\r\n";
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
            case pugi::node_element:
                AppendElement(out, child, indent, depth + 1);
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                AppendText(out, child.value());
                break;
            // Comments, processing instructions and other node kinds are dropped from the output.
            default:
                break;
        }
    }
    if (block && indent) out.append(static_cast<size_t>(depth), '\t');
    out += "</";
    out += element.name();
    out += '>';
    if (indent) out += "\r\n";
}

}  // namespace

std::string_view XMLCommandName(TXMLCommand command) {
    const auto index = static_cast<size_t>(command);
    // Ordinals past the table give an empty view, just as the unused ordinals 48 and 49 do.
    if (index >= kCommandNames.size()) return {};
    return kCommandNames[index];
}

TXMLCommand XMLCommandFromName(std::string_view name) {
    // Without this early return an empty name would match the empty table entry at 48 and produce
    // that unused ordinal.
    if (name.empty()) return TXMLCommand::XmlInvalidCommand;
    for (size_t i = 0; i < kCommandNames.size(); ++i) {
        if (name == kCommandNames[i]) return static_cast<TXMLCommand>(i);
    }
    return TXMLCommand::XmlInvalidCommand;
}

int32_t StrToInt(std::string_view text) { return ParseDecimal<int32_t>(text, true); }
int64_t StrToInt64(std::string_view text) { return ParseDecimal<int64_t>(text, true); }
uint32_t StrToUInt32(std::string_view text) { return ParseDecimal<uint32_t>(text, false); }
uint64_t StrToUInt64(std::string_view text) { return ParseDecimal<uint64_t>(text, false); }

// Unlike the integer parsers this does not trim, so " 1" raises an error; only the input is
// lower-cased, because the words it is compared with are already lower case.
bool StrToBoolISO(std::string_view text) {
    auto equals_ci = [text](std::string_view word) {
        if (text.size() != word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    if (text == "1" || equals_ci("true")) return true;
    if (text == "0" || equals_ci("false")) return false;
    throw EConvertError(Format("\"%s\" is not a valid ISO boolean.", std::string(text).c_str()));
}

std::string FloatToStrISO(double value) {
    char buf[64];
    // General format with precision 15 behaves like %.15g without locale: 0.1 gives "0.1", 1.0/3
    // gives "0.333333333333333", and 1e20 gives "1e+20".
    auto result = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 15);
    return std::string(buf, result.ptr);
}

double StrToFloatISO(std::string_view original) {
    std::string_view text = Trim(original);
    // Only a '+' is stripped; a '-' is passed on, since from_chars accepts it itself.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // ptr != end rejects trailing text such as "1.5x", and a comma separator fails in the same
    // way; from_chars also accepts forms like "inf" and "nan".
    if (text.empty() || ec != std::errc() || ptr != end) {
        throw EConvertError(
            Format("\"%s\" is not a valid ISO float.", std::string(original).c_str()));
    }
    return value;
}

// --- TXMLBaseIO ---------------------------------------------------------------

TXMLBaseIO::TXMLBaseIO() { Reset(); }

// An unbalanced stack is reported here but not raised, because a destructor must not throw.
TXMLBaseIO::~TXMLBaseIO() {
    if (!stack_.empty()) {
        std::fprintf(stderr, "XML document released with %zu saved positions left.\n",
                     stack_.size());
    }
}

void TXMLBaseIO::Reset() {
    // The saved nodes point into the old document, so they are dropped before document_.reset()
    // makes them invalid.
    stack_.clear();
    document_.reset();
    root_ = document_.append_child(kRootName);
    current_ = root_;
}

void TXMLBaseIO::Push() { stack_.push_back(current_); }

void TXMLBaseIO::Pop() {
    if (stack_.empty()) throw EStreamError("XML stack is empty");
    current_ = stack_.back();
    stack_.pop_back();
}

void TXMLBaseIO::ToRoot() { current_ = root_; }

void TXMLBaseIO::CheckStack() const {
    if (StackDepth() != 0) throw EStreamError("Non-empty XML stack");
}

std::string_view TXMLBaseIO::CurrentName() const { return current_.name(); }

// Pops down to the depth recorded before the guard's own Push, which also removes positions pushed
// later and never popped; when the stack is already at or below that depth, nothing happens.
TXMLPositionGuard::~TXMLPositionGuard() {
    // Reset() may have emptied the stack meanwhile; then there is nothing to restore.
    while (io_.StackDepth() > depth_) io_.Pop();
}

// --- TXMLWriter ---------------------------------------------------------------

TXMLWriter::TXMLWriter(std::string& stream, TXMLWriteMode mode) : stream_(stream), mode_(mode) {
    // The direct writer starts the root tag at once, which also empties the caller's stream.
    if (mode_ == TXMLWriteMode::wmDirect) StartDirect();
}

TXMLWriter::~TXMLWriter() {
    if (!saved_.empty()) {
        std::fprintf(stderr, "XML writer released with %zu saved positions left.\n", saved_.size());
    }
}

// The root start tag is left open without '>' so that a document with no content can still end as
// "<root/>".
void TXMLWriter::StartDirect() {
    stream_.clear();
    open_count_ = 0;
    saved_.clear();
    broken_ = false;
    stream_ += '<';
    stream_ += kRootName;
    // Existing entries are kept rather than cleared, so that their name strings can reuse their
    // storage.
    open_.resize(std::max<size_t>(open_.size(), 1));
    open_[0].name = kRootName;
    // Each opened element gets a new serial, so a saved position can tell whether its element is
    // still the one open at that depth.
    open_[0].serial = ++next_serial_;
    open_[0].has_content = false;
    open_count_ = 1;
}

void TXMLWriter::StartContent() {
    // Precondition: at least one element is open. The parent's start tag is ended only when its
    // first child arrives.
    TOpenElement& current = open_[open_count_ - 1];
    if (!current.has_content) {
        stream_ += '>';
        current.has_content = true;
    }
}

void TXMLWriter::CloseCurrent() {
    // The innermost element is written as "/>" when nothing was put in it, otherwise it gets a
    // full end tag.
    const TOpenElement& current = open_[open_count_ - 1];
    if (current.has_content) {
        stream_ += "</";
        stream_ += current.name;
        stream_ += '>';
    } else {
        stream_ += "/>";
    }
    --open_count_;
}

void TXMLWriter::OpenElement(std::string_view name) {
    if (mode_ == TXMLWriteMode::wmDocument) {
        // In document mode the new node only becomes current; the caller's Push and Pop restore
        // the parent.
        current_ = current_.append_child(std::string(name).c_str());
        return;
    }
    // After Flush everything is closed: nothing can go into the document.
    if (open_count_ == 0) throw EStreamError("The XML document is already complete");
    // Ends the parent's start tag, then starts this element's tag and leaves it open: inside root,
    // OpenElement("a") turns "<root" into "<root><a".
    StartContent();
    stream_ += '<';
    stream_ += name;
    // The vector grows only when every stored entry is in use; otherwise an entry from an earlier,
    // closed element is reused.
    if (open_count_ == open_.size()) open_.emplace_back();
    TOpenElement& element = open_[open_count_++];
    element.name.assign(name);
    element.serial = ++next_serial_;
    element.has_content = false;
}

void TXMLWriter::WriteString(std::string_view name, std::string_view value) {
    if (mode_ == TXMLWriteMode::wmDocument) {
        pugi::xml_node element = current_.append_child(std::string(name).c_str());
        if (!value.empty()) {
            element.append_child(pugi::node_pcdata).set_value(value.data(), value.size());
        }
        return;
    }
    if (open_count_ == 0) throw EStreamError("The XML document is already complete");
    StartContent();
    stream_ += '<';
    stream_ += name;
    // An empty value gives "<name/>" because the document mode adds no text node in this case, so
    // both modes write the same bytes.
    if (value.empty()) {
        stream_ += "/>";
        return;
    }
    stream_ += '>';
    AppendText(stream_, value);
    stream_ += "</";
    stream_ += name;
    stream_ += '>';
}

void TXMLWriter::Push() {
    if (mode_ == TXMLWriteMode::wmDocument) return TXMLBaseIO::Push();
    // Saves the number of open elements and the serial of the innermost one; the pair lets Pop
    // check later that it is returning to the same element.
    saved_.emplace_back(open_count_, open_count_ > 0 ? open_[open_count_ - 1].serial : 0);
}

void TXMLWriter::Pop() {
    if (mode_ == TXMLWriteMode::wmDocument) return TXMLBaseIO::Pop();
    if (saved_.empty()) throw EStreamError("XML stack is empty");
    const auto [depth, serial] = saved_.back();
    saved_.pop_back();
    // Position guards pop in destructors, so a wrong move is reported by
    // Flush rather than here.
    if (depth > open_count_ || (depth > 0 && open_[depth - 1].serial != serial)) broken_ = true;
    while (open_count_ > depth) CloseCurrent();
}

void TXMLWriter::ToRoot() {
    if (mode_ == TXMLWriteMode::wmDocument) return TXMLBaseIO::ToRoot();
    while (open_count_ > 1) CloseCurrent();
}

int TXMLWriter::StackDepth() const {
    if (mode_ == TXMLWriteMode::wmDocument) return TXMLBaseIO::StackDepth();
    return static_cast<int>(saved_.size());
}

void TXMLWriter::WriteBool(std::string_view name, bool value) {
    WriteString(name, value ? "1" : "0");
}

void TXMLWriter::WriteInteger(std::string_view name, int32_t value) {
    WriteString(name, ToDecimal(value));
}

void TXMLWriter::WriteCardinal(std::string_view name, uint32_t value) {
    WriteString(name, ToDecimal(value));
}

void TXMLWriter::WriteInt64(std::string_view name, int64_t value) {
    WriteString(name, ToDecimal(value));
}

void TXMLWriter::WriteUInt64(std::string_view name, uint64_t value) {
    WriteString(name, ToDecimal(value));
}

void TXMLWriter::WriteDate(std::string_view name, TDateTime value) {
    WriteString(name, FormatISODate(value));
}

void TXMLWriter::WriteDateTime(std::string_view name, TDateTime value) {
    WriteString(name, FormatISODateTime(value, 'T'));
}

void TXMLWriter::WriteFloat(std::string_view name, double value) {
    WriteString(name, FloatToStrISO(value));
}

void TXMLWriter::Clear() {
    stream_.clear();
    Reset();
    // Reset clears only the base stack; StartDirect also clears the direct-mode saved positions
    // and the broken flag.
    if (mode_ == TXMLWriteMode::wmDirect) StartDirect();
}

std::string TXMLWriter::ToString() const {
    if (mode_ == TXMLWriteMode::wmDirect) {
        std::string out = stream_;
        for (size_t i = open_count_; i > 0; --i) {
            const TOpenElement& element = open_[i - 1];
            // Only the innermost open element can still lack '>', because opening a child always
            // ends its parent's start tag; every outer element therefore gets a full end tag.
            if (i == open_count_ && !element.has_content) {
                out += "/>";
            } else {
                out += "</" + element.name + ">";
            }
        }
        return out;
    }
    std::string out;
    AppendElement(out, root_, indent_, 0);
    return out;
}

void TXMLWriter::Flush() {
    if (mode_ == TXMLWriteMode::wmDocument) {
        stream_ = ToString();
        return;
    }
    while (open_count_ > 0) CloseCurrent();
    // Raised only after everything is closed, so the stream still holds well-formed text when the
    // error comes.
    if (broken_) throw EStreamError("The XML writer went back to an element it had closed");
}

// --- TXMLReader ---------------------------------------------------------------

TXMLReader::TXMLReader(const std::string& stream) : stream_(stream) {}

void TXMLReader::Load() {
    // Resets first so that nothing from a previous load stays behind, including the nodes the
    // cursor pointed to.
    Reset();
    if (stream_.empty()) throw EStreamError("XML stream is empty");
    // No end-of-line normalisation: CR LF inside text stays as it was written.
    // Whitespace-only text between elements is dropped, but kept when it is an
    // element's only content.
    const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata_single;
    // load_buffer works on its own copy of the stream; the in-place variant parses the caller's
    // buffer and keeps pointers into it.
    pugi::xml_parse_result result =
        in_place_ != nullptr
            ? document_.load_buffer_inplace(in_place_->data(), in_place_->size(), options,
                                            pugi::encoding_utf8)
            : document_.load_buffer(stream_.data(), stream_.size(), options, pugi::encoding_utf8);
    pugi::xml_node element = document_.document_element();
    if (!result || !element || std::strcmp(element.name(), kRootName) != 0) {
        // Leave an empty document behind, never a half-parsed one.
        Reset();
        // A well-formed text with no element, or one whose root has the wrong name, gives "Invalid
        // root node"; any other parser failure passes on the parser's own description.
        if (result.status != pugi::status_ok && result.status != pugi::status_no_document_element) {
            throw EStreamError(result.description());
        }
        throw EStreamError("Invalid root node");
    }
    root_ = element;
    current_ = element;
}

pugi::xml_node TXMLReader::FindChild(std::string_view name) const {
    for (pugi::xml_node child = current_.first_child(); child; child = child.next_sibling()) {
        // Only element children are compared; text and comments with a matching name are skipped.
        if (child.type() == pugi::node_element && NameEquals(child, name)) return child;
    }
    return {};
}

void TXMLReader::SelectElement(std::string_view name) {
    pugi::xml_node child = FindChild(name);
    if (!child) throw EStreamError(Format("Node \"%s\" is not found", std::string(name).c_str()));
    current_ = child;
}

bool TXMLReader::HasElement(std::string_view name) const {
    return static_cast<bool>(FindChild(name));
}

int TXMLReader::ChildCount() const {
    int count = 0;
    for (pugi::xml_node child = current_.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) ++count;
    }
    return count;
}

void TXMLReader::SelectChild(int index) {
    // A negative index skips the search and raises the same error as an index past the end.
    if (index >= 0) {
        int position = 0;
        for (pugi::xml_node child = current_.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            if (position == index) {
                current_ = child;
                return;
            }
            ++position;
        }
    }
    throw EStreamError(Format("Node \"%d\" is not found", index));
}

std::string TXMLReader::ReadString(std::string_view name) const {
    pugi::xml_node element = FindChild(name);
    std::string text;
    if (!element) return text;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        // Only direct text and CDATA children are joined; the text of nested elements is ignored,
        // and a missing element gives "".
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return text;
}

bool TXMLReader::ReadBool(std::string_view name) const {
    if (!FindChild(name)) return false;
    // A present but empty element reads as "", which StrToBoolISO rejects, so an empty element is
    // an error rather than false; the same holds for the other typed reads.
    return StrToBoolISO(ReadString(name));
}

int32_t TXMLReader::ReadInteger(std::string_view name) const {
    if (!FindChild(name)) return 0;
    return StrToInt(ReadString(name));
}

uint32_t TXMLReader::ReadCardinal(std::string_view name) const {
    if (!FindChild(name)) return 0;
    const std::string text = ReadString(name);
    // Reading as int64 allows a sign and a range check: "+7" gives 7, "-0" gives 0, "4294967296"
    // is rejected, and text beyond the int64 range is rejected by StrToInt64 itself.
    const int64_t value = StrToInt64(text);
    // Never wrapped: "-1" would otherwise become 4294967295, a different valid value.
    if (value < 0 || value > std::numeric_limits<uint32_t>::max()) {
        throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
    }
    return static_cast<uint32_t>(value);
}

int64_t TXMLReader::ReadInt64(std::string_view name) const {
    if (!FindChild(name)) return 0;
    return StrToInt64(ReadString(name));
}

uint64_t TXMLReader::ReadUInt64(std::string_view name) const {
    if (!FindChild(name)) return 0;
    return StrToUInt64(ReadString(name));
}

TDateTime TXMLReader::ReadDate(std::string_view name) const {
    if (!FindChild(name)) return 0;
    const std::string text = ReadString(name);
    auto value = ParseISODate(text);
    if (!value) throw EConvertError(Format("\"%s\" is not a valid ISO date.", text.c_str()));
    return *value;
}

TDateTime TXMLReader::ReadDateTime(std::string_view name) const {
    if (!FindChild(name)) return 0;
    const std::string text = ReadString(name);
    auto value = ParseISODateTime(text);
    if (!value) throw EConvertError(Format("\"%s\" is not a valid ISO datetime.", text.c_str()));
    return *value;
}

double TXMLReader::ReadFloat(std::string_view name) const {
    if (!FindChild(name)) return 0;
    return StrToFloatISO(ReadString(name));
}

// --- Envelope -----------------------------------------------------------------

void TCMDWriter::Flush() {
    // In direct mode this closes any payload element that is still open, so the envelope lands
    // directly under root after the payload.
    ToRoot();
    // An unused ordinal gives an empty name and is therefore written as "<command/>".
    WriteString("command", XMLCommandName(command_));
    ToRoot();
    // "status" stays current afterwards; TXMLWriter::Flush closes it in direct mode, and in
    // document mode the serialisation starts from root whatever is current.
    OpenElement("status");
    WriteBool("value", success_);
    WriteString("message", message_);
    TXMLWriter::Flush();
}

void TCMDReader::Load() {
    // The fields are cleared before parsing, so a failed load leaves the defaults rather than the
    // values of a previous document.
    command_ = TXMLCommand::XmlInvalidCommand;
    success_ = false;
    message_.clear();
    TXMLReader::Load();
    command_ = XMLCommandFromName(ReadString("command"));
    SelectElement("status");
    // A missing "value" reads as false, and a missing "message" as an empty string.
    success_ = ReadBool("value");
    message_ = ReadString("message");
    ToRoot();
}

}  // namespace qb
