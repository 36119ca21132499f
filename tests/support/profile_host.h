// Test support for the profile operations: a host root with a typical installation (made by
// `tessel host init`) and helpers to write, load and inspect the profiles document.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/dom.h"
#include "platform/registry.h"
#include "profile/core/frame.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_readers.h"
#include "support/host_root.h"

namespace tsctest {

class ProfileHost : public HostTest {
  protected:
    // The data root and document of a default installation.
    static constexpr const char* kDataRoot = "C:\\ProgramData\\Norvane\\Tessel";
    static constexpr const char* kDocPath = "C:\\ProgramData\\Norvane\\Tessel\\TSLProfiles.xml";

    void SetUp() override {
        unsetenv("SystemDrive");
        unsetenv("HOMEDRIVE");
        unsetenv("ProgramData");
        tsl::ResetServerBitnessForTesting();
        // READERS tsl::testing::ResetActiveProfileCache();
        RunResult r = run_tessel({"host", "init"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // READERS void TearDown() override { tsl::testing::ResetActiveProfileCache(); }

    // The host file behind the profiles document.
    std::string DocFile() const {
        return host.at("drives/c/ProgramData/Norvane/Tessel/TSLProfiles.xml");
    }
    void WriteDoc(const std::string& xml) { write_file(DocFile(), xml); }
    std::string ReadDoc() const { return read_file(DocFile()); }

    // Imports registry text (the lines after the header).
    void Reg(const std::string& body) {
        std::string error;
        ASSERT_EQ(
            host::RegImportText("Windows Registry Editor Version 5.00\n\n" + body, "test", error),
            ERROR_SUCCESS)
            << error;
    }

    // The document as the DOM loads it (COM held by the fixture's scope).
    host::dom::Document LoadDoc() {
        host::dom::Document doc;
        EXPECT_EQ(host::dom::CreateDocument(doc), S_OK);
        bool loaded = false;
        doc.load(kDocPath, &loaded);
        EXPECT_TRUE(loaded) << doc.parseError();
        return doc;
    }
    // Text of the node an XPath selects, "<none>" when nothing is selected.
    static std::string Text(const host::dom::Node& from, const std::string& xpath) {
        host::dom::Node node;
        if (from.selectSingleNode(xpath, node) != S_OK) return "<none>";
        std::string text;
        node.get_text(text);
        return text;
    }
    static long Count(const host::dom::Node& from, const std::string& xpath) {
        host::dom::NodeList list;
        long n = -1;
        if (from.selectNodes(xpath, list) == S_OK) list.get_length(&n);
        return n;
    }

    tsl::ComScope com;
};

}  // namespace tsctest
