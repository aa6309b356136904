// The example broker configurations of packaging/, each run by its real broker (FleetBroker):
// mosquitto with packaging/mosquitto, ejabberd with packaging/ejabberd. Each unit reads only its
// command topic and writes only its report topics, its status topic and replies under its own
// prefix; the application commands every unit and reads what the units publish.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;
using support::BrokerKind;
using support::read_file;
using support::wait_until;

namespace support {
// Names the broker in the test's messages.
void PrintTo(BrokerKind kind, std::ostream* out) { *out << broker_name(kind); }
}  // namespace support

namespace {

const std::string kUnit = "RC010100000001";
const std::string kOther = "RC020200000002";
const std::vector<std::pair<std::string, std::string>> kAccounts = {
    {kUnit, "unit-secret"}, {kOther, "other-secret"}, {"app", "app-secret"}, {"observer", "observer-secret"}};

using Client = support::MqttClient;

// The topics of every message received, in order.
std::vector<std::string> received(const Client& c) {
  std::vector<std::string> topics;
  for (const support::Message& m : c.messages()) topics.push_back(m.topic);
  return topics;
}
bool got(const Client& c, const std::string& topic) { return !c.messages_on(topic).empty(); }

class BrokerAcl : public ::testing::TestWithParam<BrokerKind> {
 protected:
  bool ejabberd() const { return GetParam() == BrokerKind::ejabberd; }
  // A subscription outside the client's rights: mosquitto grants it and delivers nothing that
  // the client may not read; ejabberd refuses it (143: topic filter invalid).
  void expect_fenced(Client& client, const std::string& topic) {
    EXPECT_EQ(client.subscribe_acked(topic), ejabberd() ? 143 : 1) << topic;
  }
  support::FleetBroker broker{GetParam(), kAccounts, "observer"};
};

TEST_P(BrokerAcl, OnlyKnownAccountsWithTheirPasswordConnect) {
  struct Case {
    std::string user, password;
    bool accepted;
  } cases[] = {
      {kUnit, "unit-secret", true},
      {"app", "app-secret", true},
      {kUnit, "other-secret", false},
      {"stranger", "unit-secret", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    Client client(broker.port(), c.user, c.password);
    EXPECT_EQ(client.connack() == 0, c.accepted) << "user '" << c.user << "' answered " << client.connack();
  }
}

TEST_P(BrokerAcl, AUnitReceivesOnlyItsOwnCommands) {
  Client unit(broker.port(), kUnit, "unit-secret");
  Client other(broker.port(), kOther, "other-secret");
  Client app(broker.port(), "app", "app-secret");
  Client observer(broker.port(), "observer", "observer-secret");
  ASSERT_EQ(unit.subscribe_acked("app2dev/" + kUnit), 1);
  for (const std::string& t :
       std::vector<std::string>{"#", "app2dev/+", "app2dev/" + kOther, "dev2app/#", "+", "status/#", "reply/#"})
    expect_fenced(unit, t);
  ASSERT_EQ(observer.subscribe_acked("#"), 1);

  const std::string others[] = {"dev2app/" + kOther, kOther, "status/" + kOther, "reply/" + kOther + "/1"};
  for (const std::string& t : others) other.publish(t, "1");
  app.publish("app2dev/" + kOther, "1");
  ASSERT_TRUE(wait_until([&] { return received(observer).size() == 5; })) << broker.log();
  // Whatever the broker routed before this command, it queued for the unit ahead of it.
  app.publish("app2dev/" + kUnit, "1");
  ASSERT_TRUE(wait_until([&] { return got(unit, "app2dev/" + kUnit); })) << broker.log();
  // mosquitto delivers a copy for each of the unit's subscriptions that matches.
  for (const std::string& t : received(unit)) EXPECT_EQ(t, "app2dev/" + kUnit);
}

TEST_P(BrokerAcl, AUnitPublishesOnlyOnItsOwnTopics) {
  Client unit(broker.port(), kUnit, "unit-secret");
  Client app(broker.port(), "app", "app-secret");
  Client observer(broker.port(), "observer", "observer-secret");
  ASSERT_EQ(observer.subscribe_acked("#"), 1);
  for (const char* t : {"dev2app/#", "+", "status/#", "reply/#"}) ASSERT_EQ(app.subscribe_acked(t), 1) << t;

  // Refused publications first: the broker keeps one client's messages in order, so once the
  // last allowed one has arrived every refused one would have arrived before it.
  const std::string refused[] = {"dev2app/" + kOther, kOther, "status/" + kOther, "reply/" + kOther + "/1",
                                 "app2dev/" + kUnit, "app2dev/" + kOther, "reply/app", "other/topic"};
  for (const std::string& t : refused) unit.publish(t, "1");
  const std::vector<std::string> allowed = {kUnit, "dev2app/" + kUnit, "status/" + kUnit, "reply/" + kUnit + "/7"};
  for (const std::string& t : allowed) unit.publish(t, "1");
  ASSERT_TRUE(wait_until([&] { return got(observer, allowed.back()); })) << broker.log();

  EXPECT_EQ(received(observer), allowed);
  ASSERT_TRUE(wait_until([&] { return received(app).size() == allowed.size(); })) << broker.log();
  EXPECT_EQ(received(app), allowed);
}

TEST_P(BrokerAcl, TheApplicationCommandsEveryUnitButCannotImpersonateOne) {
  Client app(broker.port(), "app", "app-secret");
  Client observer(broker.port(), "observer", "observer-secret");
  ASSERT_EQ(observer.subscribe_acked("#"), 1);
  for (const std::string& t : {"dev2app/" + kUnit, kUnit, "status/" + kUnit, "reply/" + kUnit + "/1"})
    app.publish(t, "1");
  app.publish("app2dev/" + kOther, "1");
  app.publish("app2dev/" + kUnit, "1");
  ASSERT_TRUE(wait_until([&] { return got(observer, "app2dev/" + kUnit); }));
  EXPECT_EQ(received(observer), (std::vector<std::string>{"app2dev/" + kOther, "app2dev/" + kUnit}));
}

// The will is the broker publishing for the client: a unit's will may speak only for itself, or
// a unit could mark another one offline.
TEST_P(BrokerAcl, AWillSpeaksOnlyForItsOwnUnit) {
  Client observer(broker.port(), "observer", "observer-secret");
  ASSERT_EQ(observer.subscribe_acked("status/#"), 1);
  {
    // mosquitto accepts the login and drops the will; ejabberd refuses the login (144: topic
    // name invalid), so that a unit whose will lies outside its rights never connects there.
    Client impostor(broker.port(), kUnit, "unit-secret", "status/" + kOther);
    EXPECT_EQ(impostor.connack(), ejabberd() ? 144 : 0);
    impostor.disconnect(4);  // with the will
  }
  Client unit(broker.port(), kUnit, "unit-secret", "status/" + kUnit);
  ASSERT_EQ(unit.connack(), 0);
  unit.disconnect(4);  // with the will
  // The impostor's session ended before the unit's began, so the broker would have sent its will
  // to the observer ahead of the unit's.
  ASSERT_TRUE(wait_until([&] { return got(observer, "status/" + kUnit); })) << broker.log();
  EXPECT_FALSE(got(observer, "status/" + kOther)) << broker.log();
  EXPECT_EQ(received(observer), std::vector<std::string>{"status/" + kUnit});
}

INSTANTIATE_TEST_SUITE_P(Examples, BrokerAcl, ::testing::Values(BrokerKind::mosquitto, BrokerKind::ejabberd),
                         [](const ::testing::TestParamInfo<BrokerKind>& info) { return support::broker_name(info.param); });

}  // namespace
