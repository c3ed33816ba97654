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
  EXPECT_TRUE(settings.origin.from_control_file);
  EXPECT_EQ(settings.origin.control_file, ini);
}

TEST(ReadControlFileTest, MissingFileLeavesEverythingEmpty) {
  testing::ScratchDir dir;
  RunSettings settings;
  settings.archive_name = "a";
  settings.list_file_name = "b";
  settings.chain_command = "c";
  settings.send_mode = "d";
  std::vector<std::string> pending;
  ReadControlFileAt(dir.File("ZELTAR.INI"), &settings, &pending);
  EXPECT_EQ(settings.archive_name, "");
  EXPECT_EQ(settings.list_file_name, "");
  EXPECT_EQ(settings.chain_command, "");
  EXPECT_EQ(settings.send_mode, "");
  EXPECT_TRUE(pending.empty());
}

TEST(ReadControlFileTest, StopsReadingNamesWhenTheListIsFull) {
  testing::ScratchDir dir;
  const std::string ini = dir.File("ZELTAR.INI");
  testing::WriteWholeFile(ini, "[Files]\r\n1=n1\r\n2=n2\r\n3=n3\r\n");
  RunSettings settings;
  std::vector<std::string> pending(kMaxPendingNames - 2, "earlier");
  ReadControlFileAt(ini, &settings, &pending);
  ASSERT_EQ(pending.size(), kMaxPendingNames);
  EXPECT_EQ(pending[kMaxPendingNames - 2], "n1");
  EXPECT_EQ(pending.back(), "n2");
}

}  // namespace
}  // namespace zeltar
