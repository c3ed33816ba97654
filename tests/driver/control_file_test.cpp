// Reading the run's settings from a control file.
#include "driver/control_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace zeltar {
namespace {

// The pending names as a list, to compare.
std::vector<std::string> Names(const PendingNames& pending) {
  std::vector<std::string> names;
  for (std::size_t n = 0; n < pending.size(); ++n) names.emplace_back(pending[n]);
  return names;
}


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
  PendingNames pending;
  ReadControlFileAt(ini, &settings, &pending);
  EXPECT_EQ(settings.archive_name, "my arc.tar");
  EXPECT_EQ(settings.list_file_name, " list.txt");
  EXPECT_EQ(settings.chain_command, "prog a b ");
  EXPECT_EQ(settings.send_mode, "HTTP");
  EXPECT_EQ(Names(pending), (std::vector<std::string>{"first", "second"}));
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
  PendingNames pending;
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
  PendingNames pending;
  for (std::size_t n = 0; n < kMaxPendingNames - 2; ++n) AddPendingName("earlier", &pending);
  ReadControlFileAt(ini, &settings, &pending);
  ASSERT_EQ(pending.size(), kMaxPendingNames);
  EXPECT_EQ(pending[kMaxPendingNames - 3], "earlier");
  EXPECT_EQ(pending[kMaxPendingNames - 2], "n1");
  EXPECT_EQ(pending[kMaxPendingNames - 1], "n2");
}

}  // namespace
}  // namespace zeltar
