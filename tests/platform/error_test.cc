// Error objects and the conversion of kit statuses into them.
#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "platform/kit_status_error.h"
#include "platform/ns_error.h"

namespace {

// Pins the texts NSError produces and the conversion between absl::Status and NSError in both
// directions. The localized description is the string stored in the user info, or a sentence built
// from domain and code when there is none. A status hands its numeric code and message to the
// error, and converting back must give an equal status.
TEST(ErrorTest, DescriptionsNameDomainCodeAndText) {
  std::shared_ptr<NSError> described = NSError::errorWithDomain(
      "SomeDomain", -7,
      {{NSLocalizedDescriptionKey, std::string("went wrong")}});
  EXPECT_EQ(described->localizedDescription(), "went wrong");
  EXPECT_EQ(described->description(),
            "Error Domain=SomeDomain Code=-7 \"went wrong\"");

  std::shared_ptr<NSError> bare = NSError::errorWithDomain("Bare", 4);
  EXPECT_EQ(bare->localizedDescription(),
            "The operation couldn't be completed. (Bare error 4.)");
  // A description stored under the key as something other than a string is
  // not taken as the text.
  std::shared_ptr<NSError> odd =
      NSError::errorWithDomain("Odd", 1, {{NSLocalizedDescriptionKey, 5}});
  EXPECT_EQ(odd->localizedDescription(),
            "The operation couldn't be completed. (Odd error 1.)");
}

TEST(KitStatusErrorTest, StatusBecomesErrorAndBack) {
  // The empty message must stay empty and not turn into the generic sentence; quotes and line
  // breaks must survive both ways.
  struct Case {
    absl::Status status;
    int code;
  } cases[] = {
      {absl::InvalidArgumentError("Input Stream \"output_video\" missing"), 3},
      {absl::InternalError("Could not parse subgraph."), 13},
      {absl::NotFoundError(""), 5},
      {absl::UnknownError("x\ny"), 2},
  };
  for (const Case& c : cases) {
    std::shared_ptr<NSError> error = NSErrorFromStatus(c.status);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), "KitStatusErrorDomain");
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->localizedDescription(), c.status.message());
    std::optional<absl::Status> back = StatusFromNSError(error.get());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.status);
  }
  // An OK status has no error form and becomes null. In the other direction, null or an error of
  // another domain gives an empty optional, not an OK status.
  EXPECT_EQ(NSErrorFromStatus(absl::OkStatus()), nullptr);
  EXPECT_FALSE(StatusFromNSError(nullptr).has_value());
  EXPECT_FALSE(StatusFromNSError(NSError::errorWithDomain("Other", 1).get())
                   .has_value());
}

}  // namespace
