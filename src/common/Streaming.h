#pragma once

// XML documents exchanged between the console and the core, and the command
// envelope around them.
//
// A document is one "root" element; every value is an element whose text is the
// value, nested objects and lists are elements with child elements, and no
// attributes are used. The writer produces UTF-8 without byte-order mark and
// without declaration, on one line unless indentation is switched on (one tab
// per level, CR LF line ends). Text is escaped with &amp; &lt; &gt; only; a line
// break inside text is written as CR LF. Readers accept a declaration, a BOM and
// whitespace between elements.
//
// Numbers, booleans and dates use fixed, locale-independent forms:
//   bool "1"/"0" (read also "true"/"false" in any case), integers in decimal,
//   floats in the shortest general form with up to 15 significant digits and
//   "." as decimal separator, dates "yyyy-mm-dd", date-times
//   "yyyy-mm-ddThh:nn:ss" (read also with a space instead of the T).
// A value whose element is missing reads as its default (false, 0, "", no date).
//
// Writer and reader are cursors: the current element is where values go or come
// from. Push/Pop save and restore the position; every Push must be matched by a
// Pop, also when an exception passes (use TXMLPositionGuard).

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/DateTime.h"

namespace qb {

// Every command the console can send to the core, written on the wire by member
// name. The ordinal values are part of the protocol; 48 and 49 are unused.
enum class TXMLCommand : uint8_t {
    XmlInvalidCommand = 0,
    XmlGetRules = 1,
    XmlAddRule = 2,
    XmlEditRule = 3,
    XmlDelRule = 4,
    XmlMoveRule = 5,
    XmlDelAllRules = 6,
    XmlEnableDisableRules = 7,
    XmlGetGroups = 8,
    XmlAddGroup = 9,
    XmlEditGroup = 10,
    XmlDelGroup = 11,
    XmlGetQuotas = 12,
    XmlAddQuota = 13,
    XmlEditQuota = 14,
    XmlDelQuota = 15,
    XmlGetSettings = 16,
    XmlSetSettings = 17,
    XmlGetAdapters = 18,
    XmlGetBridges = 19,
    XmlAddBridge = 20,
    XmlEditBridge = 21,
    XmlDelBridge = 22,
    XmlResetStream = 23,
    XmlResetRule = 24,
    XmlGetSchedules = 25,
    XmlAddSchedule = 26,
    XmlEditSchedule = 27,
    XmlDelSchedule = 28,
    XmlGetLog = 29,
    XmlEraseLog = 30,
    XmlGetUsageGrouped = 31,
    XmlGetUsageUngrouped = 32,
    XmlGetQuotaUsage = 33,
    XmlGetMappings = 34,
    XmlAddMapping = 35,
    XmlEditMapping = 36,
    XmlDelMapping = 37,
    XmlHWLookup = 38,
    XmlGetNotifications = 39,
    XmlAddNotification = 40,
    XmlEditNotification = 41,
    XmlDelNotification = 42,
    XmlEmailTest = 43,
    XmlDBBackup = 44,
    XmlDBRestore = 45,
    XmlGetRealTimeUsage = 46,
    XmlGetStreams = 47,
    // 48 and 49 are not used.
    XmlGetQuotaBoosts = 50,
    XmlAddQuotaBoost = 51,
    XmlDelQuotaBoost = 52,
    XmlGetWebFiles = 53,
    XmlAddWebFile = 54,
    XmlEditWebFile = 55,
    XmlDelWebFile = 56,
};

constexpr int kXMLCommandCount = 57;  // ordinal range 0..56, including the unused 48 and 49

// The member name of a command ("XmlGetRules"); empty for an unused ordinal.
std::string_view XMLCommandName(TXMLCommand command);
// The command whose name matches exactly (case-sensitive); XmlInvalidCommand when
// none does.
TXMLCommand XMLCommandFromName(std::string_view name);

// Locale-independent conversions used by the reader and by the text forms of
// the configuration objects. Integer conversions accept surrounding blanks and
// an optional sign and raise EConvertError "'%s' is not a valid integer value"
// for anything else, including values out of range.
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
uint32_t StrToUInt32(std::string_view text);  // no sign allowed
uint64_t StrToUInt64(std::string_view text);  // no sign allowed
// "1"/"0"/"true"/"false" (any case); else "\"%s\" is not a valid ISO boolean."
bool StrToBoolISO(std::string_view text);
// Shortest general form, up to 15 significant digits, "." as separator.
std::string FloatToStrISO(double value);
// Decimal with "."; else "\"%s\" is not a valid ISO float."
double StrToFloatISO(std::string_view text);

// Common base: owns the document, keeps the root element, the current element
// and a stack of saved positions.
class TXMLBaseIO {
public:
    TXMLBaseIO();
    // The stack should be empty here. A destructor must not throw, so an
    // unbalanced stack is only reported on standard error; code that wants the
    // error calls CheckStack() before it lets the object go.
    virtual ~TXMLBaseIO();

    TXMLBaseIO(const TXMLBaseIO&) = delete;
    TXMLBaseIO& operator=(const TXMLBaseIO&) = delete;

    // Discards the document (and any saved positions) and starts a new one with
    // an empty "root" element, which becomes current.
    void Reset();
    // Saves the current element. Pop makes the most recently saved one current
    // again; Pop on an empty stack raises EStreamError.
    virtual void Push();
    virtual void Pop();
    // Makes "root" current; the stack is untouched.
    virtual void ToRoot();
    // Raises EStreamError "Non-empty XML stack" when positions are still saved.
    void CheckStack() const;
    virtual int StackDepth() const { return static_cast<int>(stack_.size()); }

    // Name of the current element.
    std::string_view CurrentName() const;

protected:
    pugi::xml_document document_;
    pugi::xml_node root_;
    pugi::xml_node current_;
    std::vector<pugi::xml_node> stack_;
};

// Saves the position on construction and restores it on destruction, also when
// an exception passes.
class TXMLPositionGuard {
public:
    explicit TXMLPositionGuard(TXMLBaseIO& io) : io_(io), depth_(io.StackDepth()) { io_.Push(); }
    ~TXMLPositionGuard();
    TXMLPositionGuard(const TXMLPositionGuard&) = delete;
    TXMLPositionGuard& operator=(const TXMLPositionGuard&) = delete;

private:
    TXMLBaseIO& io_;
    int depth_;
};

// How a writer makes its text.
//   wmDocument: the elements are built in memory and serialised by Flush;
//     indentation can be switched on and ToString works at any time.
//   wmDirect: every element's text goes into the stream as it is written, in
//     the one-line form, byte for byte what wmDocument makes of the same calls.
//     It never holds the document twice, which matters for large replies. An
//     element is closed when the position moves back above it (Pop, ToRoot),
//     so nothing can be added to it afterwards; moving back to a closed element
//     makes Flush raise EStreamError.
enum class TXMLWriteMode : uint8_t { wmDocument, wmDirect };

class TXMLWriter : public TXMLBaseIO {
public:
    // The writer refers to the stream (a byte buffer) without owning it. In
    // wmDocument Flush replaces the stream's content with the document; in
    // wmDirect the stream is emptied here and receives the text as it goes.
    explicit TXMLWriter(std::string& stream, TXMLWriteMode mode = TXMLWriteMode::wmDocument);
    ~TXMLWriter() override;

    TXMLWriteMode Mode() const { return mode_; }

    // Appends a child element to the current element and makes it current.
    // There is no matching close: callers Push before and Pop after.
    void OpenElement(std::string_view name);

    // Each appends a child element with the encoded value as its text; the
    // current element does not change. The same name twice gives two elements.
    // Every typed write goes through WriteString.
    void WriteBool(std::string_view name, bool value);
    void WriteInteger(std::string_view name, int32_t value);
    void WriteCardinal(std::string_view name, uint32_t value);
    void WriteInt64(std::string_view name, int64_t value);
    void WriteUInt64(std::string_view name, uint64_t value);
    virtual void WriteString(std::string_view name, std::string_view value);
    void WriteDate(std::string_view name, TDateTime value);
    void WriteDateTime(std::string_view name, TDateTime value);
    void WriteFloat(std::string_view name, double value);

    void Push() override;
    void Pop() override;
    void ToRoot() override;
    int StackDepth() const override;

    // Empties the stream and starts a new document, so one writer serves many
    // requests.
    void Clear();
    // Indentation (wmDocument only): one tab per level, one element per line,
    // CR LF line ends.
    void SetIndent(bool on) { indent_ = on; }
    bool Indent() const { return indent_; }

    // wmDocument: serialises the document into the stream (replacing its
    // content). wmDirect: closes every open element, root last.
    virtual void Flush();

    // The document as text, without touching the stream (wmDirect: the text
    // so far with every open element closed).
    std::string ToString() const;

protected:
    // Names of the open elements from root (index 0) down to the current one.
    // Kept in wmDirect only.
    int OpenDepth() const { return static_cast<int>(open_count_); }
    std::string_view OpenName(int depth) const { return open_[static_cast<size_t>(depth)].name; }

    std::string& stream_;

private:
    struct TOpenElement {
        std::string name;
        uint64_t serial = 0;       // tells a reopened position from the element saved
        bool has_content = false;  // the start tag was ended with ">"
    };

    void StartDirect();
    // Ends the current element's start tag before its first child.
    void StartContent();
    void CloseCurrent();

    TXMLWriteMode mode_;
    bool indent_ = false;
    // wmDirect: open elements (the first open_count_ entries; the vector keeps
    // its entries to reuse their names' storage), saved positions as depth and
    // serial, and whether a Pop went back to a closed element.
    std::vector<TOpenElement> open_;
    size_t open_count_ = 0;
    std::vector<std::pair<size_t, uint64_t>> saved_;
    uint64_t next_serial_ = 0;
    bool broken_ = false;
};

class TXMLReader : public TXMLBaseIO {
public:
    // The reader refers to the stream without owning it; Load parses it.
    explicit TXMLReader(const std::string& stream);
    // Load parses this stream in place: the document's texts then live in
    // the stream, which Load changes and which must outlive the reader. For
    // large requests, which are then not held twice.
    explicit TXMLReader(std::string& stream, bool in_place)
        : stream_(stream), in_place_(in_place ? &stream : nullptr) {}

    // Parses the stream. Raises EStreamError "XML stream is empty" for an empty
    // stream, the parser's own message for malformed XML, and "Invalid root node"
    // when the document element is missing or not exactly "root". Root becomes
    // current.
    virtual void Load();

    // Makes the first child element called name (exact match) current; none ->
    // EStreamError "Node \"name\" is not found".
    void SelectElement(std::string_view name);
    // Number of child elements of the current element.
    int ChildCount() const;
    // Makes the index-th child element (0-based, document order) current; none ->
    // EStreamError "Node \"index\" is not found".
    void SelectChild(int index);
    // Calls fn once for every child element, in document order, with that child
    // current; the position is restored after each call, also on error. Linear in
    // the number of children (SelectChild in a loop is quadratic).
    template <class Fn>
    void ForEachChild(Fn&& fn) {
        for (pugi::xml_node child = current_.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            TXMLPositionGuard guard(*this);
            current_ = child;
            fn();
        }
    }
    // True when the current element has a child element called name.
    bool HasElement(std::string_view name) const;

    // Each decodes the first child element called name; a missing element gives
    // the default, bad text raises EConvertError. The current element stays.
    bool ReadBool(std::string_view name) const;
    int32_t ReadInteger(std::string_view name) const;
    // 0..4294967295; a sign is allowed, anything outside the range is an error.
    uint32_t ReadCardinal(std::string_view name) const;
    int64_t ReadInt64(std::string_view name) const;
    uint64_t ReadUInt64(std::string_view name) const;
    // The concatenated text of the element (its direct text and CDATA children).
    std::string ReadString(std::string_view name) const;
    TDateTime ReadDate(std::string_view name) const;
    TDateTime ReadDateTime(std::string_view name) const;
    double ReadFloat(std::string_view name) const;

protected:
    const std::string& stream_;

private:
    pugi::xml_node FindChild(std::string_view name) const;

    std::string* in_place_ = nullptr;
};

// Writes the envelope after the payload: "command" with the command's name and
// "status" with "value" (success) and "message".
class TCMDWriter : public TXMLWriter {
public:
    using TXMLWriter::TXMLWriter;

    TXMLCommand Command() const { return command_; }
    void SetCommand(TXMLCommand command) { command_ = command; }
    bool Success() const { return success_; }
    void SetSuccess(bool success) { success_ = success; }
    const std::string& Message() const { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }

    // Appends the envelope under root, then serialises the document. Call it
    // once per document: a second call appends a second envelope.
    void Flush() override;

private:
    TXMLCommand command_ = TXMLCommand::XmlInvalidCommand;
    bool success_ = false;
    std::string message_;
};

// Reads the envelope when the document is loaded and leaves root current.
class TCMDReader : public TXMLReader {
public:
    using TXMLReader::TXMLReader;

    // Unknown or missing command names read as XmlInvalidCommand; a missing
    // "status" raises "Node \"status\" is not found".
    void Load() override;

    TXMLCommand Command() const { return command_; }
    bool Success() const { return success_; }
    const std::string& Message() const { return message_; }

private:
    TXMLCommand command_ = TXMLCommand::XmlInvalidCommand;
    bool success_ = false;
    std::string message_;
};

}  // namespace qb
