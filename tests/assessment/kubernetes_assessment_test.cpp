#include "assessment/kubernetes_assessment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "json/json.hpp"
#include "logging/capture.hpp"

namespace velder::assessment {
namespace {

namespace fs = std::filesystem;

class KubernetesAssessment : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("velder-k8s-" + std::to_string(std::random_device{}()));
        mount_ = root_ / "mnt";
        fs::create_directories(mount_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    std::string run(std::optional<std::vector<types::ConfigMapPath>> paths) {
        return json::to_text(get_kubernetes_assessment(paths, mount_));
    }

    fs::path root_;
    fs::path mount_;
};

TEST_F(KubernetesAssessment, NothingRequestedGivesNoConfigMapMember) {
    EXPECT_EQ(run(std::nullopt), "{}");
    EXPECT_EQ(run(std::vector<types::ConfigMapPath>{}), "{}");
}

TEST_F(KubernetesAssessment, ReadsMountedKeysAndNullsTheRest) {
    write(mount_ / "app-config" / "database.url", "postgres://db:5432\n");
    write(mount_ / "app-config" / "bad-utf8", "\xff\xfe");
    // ConfigMap volumes link each key through ..data into a timestamped folder.
    write(mount_ / "other" / "..2024_01_01" / "key", "v");
    fs::create_directory_symlink("..2024_01_01", mount_ / "other" / "..data");
    fs::create_symlink("..data/key", mount_ / "other" / "key");

    std::vector<types::ConfigMapPath> paths{
        {"app-config", "database.url"}, {"app-config", "missing"}, {"app-config", "bad-utf8"}, {"other", "key"}};
    logging::CapturedLines capture;
    EXPECT_EQ(run(paths),
              R"({"configmap":{"app-config":{"bad-utf8":null,"database.url":"postgres://db:5432\n","missing":null},)"
              R"("other":{"key":"v"}}})");
    EXPECT_TRUE(capture.has_message("Couldn't read value at " + (mount_ / "app-config" / "missing").string() +
                                    ": No such file or directory"));
    EXPECT_TRUE(capture.has_message("Couldn't read value at " + (mount_ / "app-config" / "bad-utf8").string() +
                                    ": stream did not contain valid UTF-8"));
}

TEST_F(KubernetesAssessment, RefusesNamesAndKeysThatLeaveTheMount) {
    write(root_ / "secret", "outside");
    write(mount_ / "cm" / "k", "inside");
    // A link inside the mount that points outside it.
    fs::create_directories(mount_ / "evil");
    fs::create_symlink(root_ / "secret", mount_ / "evil" / "link");

    logging::CapturedLines capture;
    std::vector<types::ConfigMapPath> paths{{"..", "secret"}, {"cm", "../../secret"}, {"cm", ".."},     {"Upper", "k"},
                                            {"-cm", "k"},     {"cm", "a/b"},          {"evil", "link"}, {"cm", "k"}};
    auto text = run(paths);
    EXPECT_EQ(text.find("outside"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("cm":{"..":null,"../../secret":null,"a/b":null,"k":"inside"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("evil":{"link":null})"), std::string::npos) << text;

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 7u);
    for (const auto& l : lines) EXPECT_NE(l.find("Couldn't read value at "), std::string::npos) << l;
}

}  // namespace
}  // namespace velder::assessment
