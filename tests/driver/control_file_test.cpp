// Reading the run's settings from a control file.
#include "driver/control_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace zeltar {
namespace {

TEST(ReadControlFileTest, ReadsTheFourValuesAndTheNumberedNames) {
  testing::ScratchDir dir;
  const std::string ini = dir.File("ZELTAR.INI");
  testing::WriteWholeFile(ini,
                          "[Tar]\r\n"
                          "Archive=\"my arc.tar\"\r\n"
                          "FileList= list.txt\r\n"
                          "Chain=prog a b \r\n"
                          "Send=Http\r\n"
                          "[Files]\r\n"
                          "2=second\r\n"
                          "1=first\r\n"
                          "4=fourth\r\n");
  RunSettings settings;
  std::vector<std::string> pending;
  ReadControlFileAt(ini, &settings, &pending);
  EXPECT_EQ(settings.archive_name, "my arc.tar");
  EXPECT_EQ(settings.list_file_name, " list.txt");
  EXPECT_EQ(settings.chain_command, "prog a b ");
  EXPECT_EQ(settings.send_mode, "HTTP");
  EXPECT_EQ(pending, (std::vector<std::string>{"first", "second"}));
}

TEST(ReadControlFileTest, MissingFileLeavesEverythingEmpty) {
  testing::ScratchDir dir;
  RunSettings settings{"a", "b", "c", "d"};
  std::vector<std::string> pending;
  ReadControlFileAt(dir.File("ZELTAR.INI"), &settings, &pending);
  EXPECT_EQ(settings.archive_name, "");
  EXPECT_EQ(settings.list_file_name, "");
  EXPECT_EQ(settings.chain_command, "");
  EXPECT_EQ(settings.send_mode, "");
  EXPECT_TRUE(pending.empty());
}

TEST(ReadControlFileTest, StopsAfterKeyFiveThousand) {
  testing::ScratchDir dir;
  const std::string ini = dir.File("ZELTAR.INI");
  // Key 5001 is there but is never read.
  std::string text = "[Files]\r\n";
  for (int n = 1; n <= 5001; ++n) text += std::to_string(n) + "=n" + std::to_string(n) + "\r\n";
  testing::WriteWholeFile(ini, text);
  RunSettings settings;
  std::vector<std::string> pending;
  ReadControlFileAt(ini, &settings, &pending);
  ASSERT_EQ(pending.size(), kMaxPendingNames);
  EXPECT_EQ(pending.front(), "n1");
  EXPECT_EQ(pending.back(), "n5000");
}

}  // namespace
}  // namespace zeltar
