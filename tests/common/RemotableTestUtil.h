#pragma once

// Helpers shared by the tests of the remotable objects: the message of an
// expected exception, and one object saved under or loaded from an "item"
// element of a document of its own.

#include <gtest/gtest.h>

#include <string>

#include "common/Remoting.h"
#include "common/Streaming.h"

namespace qb::testutil {

// The message of the exception of class E that fn raises ("" and a test
// failure when it raises none).
template <class E, class Fn>
std::string ErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception of the expected class raised";
    return {};
}

inline std::string SaveUnderItem(const TRemotable& object) {
    std::string stream;
    TXMLWriter writer(stream);
    writer.Push();
    writer.OpenElement("item");
    object.SaveToXML(writer);
    writer.Pop();
    writer.CheckStack();
    writer.Flush();
    return stream;
}

// Loads the object from the "item" child of the root and checks that the
// reader is back on "item" afterwards, also when loading fails.
inline void LoadFromItem(const std::string& stream, TRemotable& object) {
    TXMLReader reader(stream);
    reader.Load();
    reader.SelectElement("item");
    try {
        object.LoadFromXML(reader);
    } catch (...) {
        EXPECT_EQ(reader.CurrentName(), "item");
        EXPECT_EQ(reader.StackDepth(), 0);
        throw;
    }
    EXPECT_EQ(reader.CurrentName(), "item");
    reader.CheckStack();
}

}  // namespace qb::testutil
