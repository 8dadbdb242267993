// Command documents as the core receives them: load with TCMDReader, walk the
// tree reading every kind of value, and read lists of remotable items with
// properties of every kind. Errors of our own are normal outcomes; nothing may
// crash or leak. A list that reads must write, read back and write the same
// text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/Remoting.h"
#include "common/Streaming.h"
#include "common/Types.h"

namespace {

using namespace qb;

void Check(bool ok) {
    if (!ok) std::abort();
}

// An enum stored through an Integer property, so arbitrary numbers from the input reach it.
enum class TFuzzKind : uint8_t { fkA, fkB, fkC };

// Holds one field for each kind of property the table registers, so loading an item runs every
// kind of property reader.
class TFuzzItem : public TManagedItem, public IHashable {
    QB_REMOTABLE_PROPERTIES()

public:
    // Items hash by their ID.
    uint32_t Hash() const override { return ID(); }

    bool enabled = false;
    int32_t level = 0;
    TFuzzKind kind = TFuzzKind::fkA;
    TDateTime stamp = 0;
    TDateTime day = 0;
    double ratio = 0;
    int64_t big = 0;
    uint64_t huge = 0;
    TBytes blob;
    std::vector<std::string> lines;
    TIOValuePair rate;
    TRemotableIdentifierList members;
    TRemotableList<TVolumeThreshold> thresholds;
};

// Built once and extends TManagedItem's table with thirteen properties, one for each field below.
const TPropertyTable& TFuzzItem::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TFuzzItem>("TFuzzItem", TManagedItem::ClassProperties())
            .Boolean("Enabled", &TFuzzItem::enabled)
            .Integer("Level", &TFuzzItem::level)
            .Integer("Kind", &TFuzzItem::kind)
            .DateTime("Stamp", &TFuzzItem::stamp)
            .Date("Day", &TFuzzItem::day)
            .Float("Ratio", &TFuzzItem::ratio)
            .Int64("Big", &TFuzzItem::big)
            .UInt64("Huge", &TFuzzItem::huge)
            .Bytes("Blob", &TFuzzItem::blob)
            .StringList("Lines", &TFuzzItem::lines)
            .Object("Rate", &TFuzzItem::rate)
            .Object("Members", &TFuzzItem::members)
            .List("Thresholds", &TFuzzItem::thresholds);
    return table;
}

// Reads the first children of the current element as each value kind, then
// descends into every child.
void ReadAll(TXMLReader& reader, int depth) {
    // Limits the recursion on deeply nested input to 33 levels.
    if (depth > 32) return;
    // Names are collected first, at most 64 of them, and each is then read by name, so the reads
    // happen outside the ForEachChild walk.
    std::vector<std::string> names;
    reader.ForEachChild([&] {
        if (names.size() < 64) names.emplace_back(reader.CurrentName());
    });
    // Only QbError is swallowed. Any other exception escapes and the fuzzer reports it as a crash.
    auto attempt = [](auto&& read) {
        try {
            read();
        } catch (const QbError&) {
        }
    };
    for (const std::string& name : names) {
        attempt([&] { reader.ReadBool(name); });
        attempt([&] { reader.ReadInteger(name); });
        attempt([&] { reader.ReadCardinal(name); });
        attempt([&] { reader.ReadInt64(name); });
        attempt([&] { reader.ReadUInt64(name); });
        attempt([&] { reader.ReadDate(name); });
        attempt([&] { reader.ReadDateTime(name); });
        attempt([&] { reader.ReadFloat(name); });
        // The string read is also passed to the base64 decoder, so the decoder sees arbitrary
        // text.
        attempt([&] { DecodeBase64(reader.ReadString(name)); });
    }
    reader.ForEachChild([&] { ReadAll(reader, depth + 1); });
    const int count = reader.ChildCount();
    // Tries the first, the last and one past the last child. With no children these are 0, -1 and
    // 0, so out-of-range selections happen on every element. The position guard puts the reader
    // back after each try.
    for (int index : {0, count - 1, count}) {
        TXMLPositionGuard guard(reader);
        try {
            reader.SelectChild(index);
        } catch (const EStreamError&) {
        }
    }
}

template <class List>
std::string Write(const List& list) {
    std::string stream;
    TCMDWriter writer(stream);
    list.SaveToXML(writer, "items");
    writer.SetCommand(TXMLCommand::XmlGetRules);
    writer.SetSuccess(true);
    writer.Flush();
    writer.CheckStack();
    return stream;
}

template <class List>
void RoundTrip(const List& list) {
    const std::string first = Write(list);
    TCMDReader reader(first);
    reader.Load();
    Check(reader.Command() == TXMLCommand::XmlGetRules && reader.Success());
    List copy;
    copy.LoadFromXML(reader, "items");
    reader.CheckStack();
    Check(copy.Count() == list.Count());
    Check(Write(copy) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Takes the input as raw text, including any NUL bytes.
    const std::string stream(reinterpret_cast<const char*>(data), size);
    TCMDReader reader(stream);
    try {
        reader.Load();
    } catch (const QbError&) {
        // Even a failed load must leave the reader's stack consistent.
        reader.CheckStack();
        return 0;
    }
    // A document that loads has a current element named "root" and a command with a name.
    Check(reader.CurrentName() == "root");
    Check(XMLCommandName(reader.Command()).empty() == false);

    ReadAll(reader, 0);
    reader.CheckStack();

    TManagedList<TFuzzItem> items;
    // The same document is read as a managed list and then as an assoc list. Each failure is
    // tolerated, and after each one the stack is checked.
    try {
        items.LoadFromXML(reader, "items");
    } catch (const QbError&) {
    }
    reader.CheckStack();
    if (items.Count() > 0) RoundTrip(items);

    TRemotableAssocList<TFuzzItem> keyed;
    try {
        keyed.LoadFromXML(reader, "items");
    } catch (const QbError&) {
    }
    reader.CheckStack();
    if (keyed.Count() > 0) RoundTrip(keyed);

    TFuzzItem single;
    try {
        // The position guard returns the reader to where it was after trying a single "item"
        // element. Assign and DiffUpdate then run on whatever was loaded, even partly.
        TXMLPositionGuard guard(reader);
        reader.SelectElement("item");
        single.LoadFromXML(reader);
        TFuzzItem copy;
        copy.Assign(single);
        TFuzzItem target;
        TFuzzItem().DiffUpdate(single, target);
    } catch (const QbError&) {
    }
    reader.CheckStack();
    return 0;
}
