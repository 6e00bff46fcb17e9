#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "types/signing_record.hpp"
#include "types/variable.hpp"

namespace velder::types {
namespace {

TEST(Variable, ClassifiesReferencesByTheUnicodeWordClass) {
    struct Case {
        const char* text;
        bool reference;
    };
    const Case cases[] = {
        {"$abc", true},
        {"$A_1", true},
        {"$_", true},
        {"$\xC3\xA9t\xC3\xA9", true},            // $été: letters beyond ASCII
        {"$a\xCC\x81", true},                    // combining acute accent (a mark)
        {"$\xD9\xA1\xD9\xA2", true},             // Arabic-Indic digits (Nd)
        {"$x\xE2\x80\x8D", true},                // zero width joiner
        {"$x\xC2\xB2", false},                   // superscript two (No)
        {"$", false},
        {"$$A", false},
        {" $A", false},
        {"$A ", false},
        {"$A-B", false},
        {"$A.B", false},
        {"$A\n", false},
        {"pre$A", false},
        {"$A$B", false},
        {"", false},
        {"plain", false},
    };
    for (const auto& c : cases) {
        Variable v = variable_from_text(c.text);
        EXPECT_EQ(!v.is_resolved(), c.reference) << c.text;
        EXPECT_EQ(v.text, c.text) << "the text is kept unchanged";
    }
}

TEST(Variable, NamesValuesAndTextForms) {
    Variable ref = variable_from_text("$TOKEN");
    EXPECT_EQ(variable_unresolved_name(ref), "TOKEN");
    EXPECT_EQ(fmt_variable(ref), "Unresolved($TOKEN)");
    EXPECT_EQ(variable_into_resolved(std::move(ref)), std::nullopt);

    Variable lit = variable_from_text("secret");
    EXPECT_EQ(variable_unresolved_name(lit), std::nullopt);
    EXPECT_EQ(fmt_variable(lit), "Resolved(**REDACTED**)");
    EXPECT_EQ(fmt_variable(Variable::resolved("")), "Resolved(**REDACTED**)");
    EXPECT_EQ(variable_into_resolved(std::move(lit)), "secret");
}

std::vector<std::string> names(const std::vector<ReceivedCredential>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name);
    return out;
}

TEST(Variable, ResolutionTakesTheFirstMatchAndSwapRemovesIt) {
    std::vector<ReceivedCredential> list{{"A", "va"}, {"B", "vb"}, {"C", "vc"}};
    Variable v = variable_from_text("$A");
    ASSERT_TRUE(resolve_variable(v, list));
    EXPECT_EQ(v, Variable::resolved("va"));
    EXPECT_EQ(names(list), (std::vector<std::string>{"C", "B"}));

    // A second resolution of the same variable fails and changes nothing.
    auto again = resolve_variable(v, list);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Tried to resolve an already resolved variable");
    EXPECT_EQ(list.size(), 2u);
}

TEST(Variable, ResolutionFailuresLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        std::vector<ReceivedCredential> list;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"letter case differs", {{"token", "v"}}, "Missing credential when trying to resolve variable"},
        {"empty list", {}, "Missing credential when trying to resolve variable"},
        {"first of the name has no value",
         {ReceivedCredential("TOKEN", std::nullopt, 0), {"TOKEN", "v"}},
         "Credential to replace variable with is unresolved"},
    };
    for (const auto& c : cases) {
        auto list = c.list;
        Variable v = variable_from_text("$TOKEN");
        auto r = resolve_variable(v, list);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(v, Variable::unresolved("$TOKEN")) << c.name;
        EXPECT_EQ(list, c.list) << c.name;
    }
}

TEST(Variable, EachReceivedCredentialResolvesOneVariable) {
    std::vector<ReceivedCredential> once{{"K", "v"}};
    Variable a = variable_from_text("$K"), b = variable_from_text("$K");
    EXPECT_TRUE(resolve_variable(a, once));
    EXPECT_EQ(resolve_variable(b, once).error(), "Missing credential when trying to resolve variable");

    std::vector<ReceivedCredential> twice{{"K", "1"}, {"K", "2"}};
    a = variable_from_text("$K");
    b = variable_from_text("$K");
    EXPECT_TRUE(resolve_variable(a, twice));
    EXPECT_TRUE(resolve_variable(b, twice));
    EXPECT_EQ(a.text, "1");
    EXPECT_EQ(b.text, "2");
}

TEST(ReceivedCredential, TagSurvivesCopiesAndTheDebugFormHidesTheValue) {
    ReceivedCredential from_plane("N", std::optional<std::string>("secret"), 0);
    ReceivedCredential built("N", "secret");
    EXPECT_EQ(from_plane.tag, 0);
    EXPECT_EQ(built.tag, 1);
    ReceivedCredential copy = from_plane;
    EXPECT_EQ(copy, from_plane);
    EXPECT_NE(built, from_plane) << "the tag takes part in equality";

    EXPECT_EQ(debug_text(built), R"(ReceivedCredential { name: "N", value: Some(***REDACTED***), tag: 1 })");
    EXPECT_EQ(debug_text(ReceivedCredential("N", std::nullopt, 0)),
              R"(ReceivedCredential { name: "N", value: None, tag: 0 })");
}

TEST(Variable, ReadFromJsonStringsOnly) {
    auto v = json::from_text<Variable>(R"("$KEY")");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Variable::unresolved("$KEY"));
    auto n = json::from_text<Variable>("5");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "invalid type: integer `5`, expected a string at line 1 column 1");
}

TEST(AwsSigningVariables, AllOrNothing) {
    SignatureKindAws aws;
    aws.access_key_id = variable_from_text("$AK");
    aws.secret_access_key = variable_from_text("$SK");
    aws.session_token = variable_from_text("$AK");
    auto names = aws_signing_variables_to_resolve(aws);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"AK", "SK", "AK"}));

    aws.access_key_id = variable_from_text("AKIDLITERAL");
    auto err = aws_signing_variables_to_resolve(aws);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), "Variables to resolve was called, but this type already has resolved variables");
}

}  // namespace
}  // namespace velder::types
