#pragma once

// What the command tests share: a core on the memory driver that serves
// commands, requests written as the console writes them, and replies read as
// it reads them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ScratchDir.h"
#include "common/Remoting.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"

namespace qb::test {

struct TReply {
    bool success = false;
    std::string message;
    std::string text;
};

// An object as the console sends it, under "item".
inline std::string ItemXml(const TRemotable& object) {
    std::string stream;
    TXMLWriter writer(stream);
    writer.OpenElement("item");
    object.SaveToXML(writer);
    writer.ToRoot();
    std::string text = writer.ToString();
    return text.substr(6, text.size() - 6 - 7);  // without <root> and </root>
}

// `text` with the first `from` replaced by `to` (a failure when it has none).
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A core with the memory driver and its command server (no listening port
// needed: requests go straight to Execute). Fixtures adjust the options in
// Configure and may start the core again with StartCore.
class TCommandCoreTest : public ::testing::Test {
protected:
    explicit TCommandCoreTest(const std::string& scratch_tag) : dir_(scratch_tag) {}

    virtual void Configure(TCoreMain::TOptions& /*options*/) {}

    void SetUp() override { StartCore(); }

    void StartCore() {
        server_ = nullptr;
        core_.reset();
        TCoreMain::TOptions o;
        o.data_dir = (dir_ / "data").string();
        o.start_timer = false;
        o.exit_handler = [](int) {};
        o.driver = "memory";
        o.serve_commands = true;
        o.command_port = 0;
        Configure(o);
        core_ = std::make_unique<TCoreMain>(o);
        server_ = core_->CommandServer();
        ASSERT_NE(server_, nullptr);
    }

    TReply Run(const std::string& command, const std::string& args = "", bool limited = false) {
        const std::string request = "<root>" + args + "<command>" + command +
                                    "</command><status><value>0</value><message/></status></root>";
        TReply reply;
        reply.text = server_->Execute(request, limited);
        TCMDReader reader(reply.text);
        reader.Load();
        reply.success = reader.Success();
        reply.message = reader.Message();
        return reply;
    }

    // Run, expecting success.
    TReply Ok(const std::string& command, const std::string& args = "") {
        TReply reply = Run(command, args);
        EXPECT_TRUE(reply.success) << command << ": " << reply.message;
        return reply;
    }

    // A list from a successful reply, read as the console reads it.
    template <class TList>
    static std::unique_ptr<TList> ListOf(const TReply& reply, const char* element = "items") {
        EXPECT_TRUE(reply.success) << reply.message;
        auto list = std::make_unique<TList>();
        TXMLReader reader(reply.text);
        reader.Load();
        list->LoadFromXML(reader, element);
        return list;
    }

    // The list a get command returns.
    template <class T>
    std::unique_ptr<TRemotableList<T>> Get(const std::string& command) {
        return ListOf<TRemotableList<T>>(Run(command));
    }

    TScratchDir dir_;
    std::unique_ptr<TCoreMain> core_;
    TCoreHttpCommandServer* server_ = nullptr;
};

}  // namespace qb::test
