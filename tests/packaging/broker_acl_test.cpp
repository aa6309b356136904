// The example broker configurations of packaging/, each run by its real broker (FleetBroker):
// mosquitto with packaging/mosquitto, ejabberd with packaging/ejabberd. Each unit reads only its
// command topic and writes only its report topics, its status topic and replies under its own
// prefix; the application commands every unit and reads what the units publish.
#include <gtest/gtest.h>
#include <mosquitto.h>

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

// An MQTT 5 client that keeps the broker's answers: the connection's reason code, each
// subscription's granted QoS or refusal, and the topic of every message received, in order.
class Client {
 public:
  Client(int port, const std::string& user, const std::string& password, const std::string& will_topic = "") {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
      static_cast<Client*>(self)->connack_ = rc;
    });
    mosquitto_subscribe_v5_callback_set(
        mosq_, [](mosquitto*, void* self, int mid, int count, const int* granted, const mosquitto_property*) {
          auto* c = static_cast<Client*>(self);
          std::lock_guard<std::mutex> g(c->lock_);
          c->granted_[mid] = count > 0 ? granted[0] : -1;
        });
    mosquitto_message_v5_callback_set(
        mosq_, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property*) {
          auto* c = static_cast<Client*>(self);
          std::lock_guard<std::mutex> g(c->lock_);
          c->received_.push_back(m->topic);
        });
    if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    if (!will_topic.empty()) mosquitto_will_set_v5(mosq_, will_topic.c_str(), 7, "offline", 1, false, nullptr);
    mosquitto_loop_start(mosq_);
    // The broker may still be starting: try until it listens.
    wait_until([&] { return mosquitto_connect(mosq_, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS; });
    wait_until([&] { return connack_ >= 0; });
  }
  ~Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);  // a cancelled network thread can leave a mutex locked
    mosquitto_destroy(mosq_);
  }
  int connack() const { return connack_; }
  // The broker's answer to a subscription: the granted QoS (0..2), a refusal code (>= 0x80), or
  // -1 for none.
  int subscribe(const std::string& topic) {
    int mid = 0;
    mosquitto_subscribe(mosq_, &mid, topic.c_str(), 1);
    wait_until([&] {
      std::lock_guard<std::mutex> g(lock_);
      return granted_.count(mid) > 0;
    });
    std::lock_guard<std::mutex> g(lock_);
    return granted_.count(mid) ? granted_[mid] : -1;
  }
  void publish(const std::string& topic) { mosquitto_publish(mosq_, nullptr, topic.c_str(), 1, "1", 1, false); }
  // Ends the session so that the broker sends the will (MQTT 5 reason 4).
  void disconnect_with_will() { mosquitto_disconnect_v5(mosq_, 4, nullptr); }
  std::vector<std::string> received() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
  }
  bool got(const std::string& topic) const {
    for (const std::string& t : received()) {
      if (t == topic) return true;
    }
    return false;
  }

 private:
  mosquitto* mosq_;
  std::atomic<int> connack_{-1};
  mutable std::mutex lock_;
  std::map<int, int> granted_;
  std::vector<std::string> received_;
};

class BrokerAcl : public ::testing::TestWithParam<BrokerKind> {
 protected:
  bool ejabberd() const { return GetParam() == BrokerKind::ejabberd; }
  // A subscription outside the client's rights: mosquitto grants it and delivers nothing that
  // the client may not read; ejabberd refuses it (143: topic filter invalid).
  void expect_fenced(Client& client, const std::string& topic) {
    EXPECT_EQ(client.subscribe(topic), ejabberd() ? 143 : 1) << topic;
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
  ASSERT_EQ(unit.subscribe("app2dev/" + kUnit), 1);
  for (const std::string& t :
       std::vector<std::string>{"#", "app2dev/+", "app2dev/" + kOther, "dev2app/#", "+", "status/#", "reply/#"})
    expect_fenced(unit, t);
  ASSERT_EQ(observer.subscribe("#"), 1);

  const std::string others[] = {"dev2app/" + kOther, kOther, "status/" + kOther, "reply/" + kOther + "/1"};
  for (const std::string& t : others) other.publish(t);
  app.publish("app2dev/" + kOther);
  ASSERT_TRUE(wait_until([&] { return observer.received().size() == 5; })) << broker.log();
  // Whatever the broker routed before this command, it queued for the unit ahead of it.
  app.publish("app2dev/" + kUnit);
  ASSERT_TRUE(wait_until([&] { return unit.got("app2dev/" + kUnit); })) << broker.log();
  // mosquitto delivers a copy for each of the unit's subscriptions that matches.
  for (const std::string& t : unit.received()) EXPECT_EQ(t, "app2dev/" + kUnit);
}

TEST_P(BrokerAcl, AUnitPublishesOnlyOnItsOwnTopics) {
  Client unit(broker.port(), kUnit, "unit-secret");
  Client app(broker.port(), "app", "app-secret");
  Client observer(broker.port(), "observer", "observer-secret");
  ASSERT_EQ(observer.subscribe("#"), 1);
  for (const char* t : {"dev2app/#", "+", "status/#", "reply/#"}) ASSERT_EQ(app.subscribe(t), 1) << t;

  // Refused publications first: the broker keeps one client's messages in order, so once the
  // last allowed one has arrived every refused one would have arrived before it.
  const std::string refused[] = {"dev2app/" + kOther, kOther, "status/" + kOther, "reply/" + kOther + "/1",
                                 "app2dev/" + kUnit, "app2dev/" + kOther, "reply/app", "other/topic"};
  for (const std::string& t : refused) unit.publish(t);
  const std::vector<std::string> allowed = {kUnit, "dev2app/" + kUnit, "status/" + kUnit, "reply/" + kUnit + "/7"};
  for (const std::string& t : allowed) unit.publish(t);
  ASSERT_TRUE(wait_until([&] { return observer.got(allowed.back()); })) << broker.log();

  EXPECT_EQ(observer.received(), allowed);
  ASSERT_TRUE(wait_until([&] { return app.received().size() == allowed.size(); })) << broker.log();
  EXPECT_EQ(app.received(), allowed);
}

TEST_P(BrokerAcl, TheApplicationCommandsEveryUnitButCannotImpersonateOne) {
  Client app(broker.port(), "app", "app-secret");
  Client observer(broker.port(), "observer", "observer-secret");
  ASSERT_EQ(observer.subscribe("#"), 1);
  for (const std::string& t : {"dev2app/" + kUnit, kUnit, "status/" + kUnit, "reply/" + kUnit + "/1"})
    app.publish(t);
  app.publish("app2dev/" + kOther);
  app.publish("app2dev/" + kUnit);
  ASSERT_TRUE(wait_until([&] { return observer.got("app2dev/" + kUnit); }));
  EXPECT_EQ(observer.received(), (std::vector<std::string>{"app2dev/" + kOther, "app2dev/" + kUnit}));
}

// The will is the broker publishing for the client: a unit's will may speak only for itself, or
// a unit could mark another one offline.
TEST_P(BrokerAcl, AWillSpeaksOnlyForItsOwnUnit) {
  Client observer(broker.port(), "observer", "observer-secret");
  ASSERT_EQ(observer.subscribe("status/#"), 1);
  {
    // mosquitto accepts the login and drops the will; ejabberd refuses the login (144: topic
    // name invalid), so that a unit whose will lies outside its rights never connects there.
    Client impostor(broker.port(), kUnit, "unit-secret", "status/" + kOther);
    EXPECT_EQ(impostor.connack(), ejabberd() ? 144 : 0);
    impostor.disconnect_with_will();
  }
  Client unit(broker.port(), kUnit, "unit-secret", "status/" + kUnit);
  ASSERT_EQ(unit.connack(), 0);
  unit.disconnect_with_will();
  ASSERT_TRUE(wait_until([&] { return observer.got("status/" + kUnit); })) << broker.log();
  // The impostor's session ended first; give its will the same time again to show up.
  EXPECT_FALSE(wait_until([&] { return observer.got("status/" + kOther); }, 2s)) << broker.log();
  EXPECT_EQ(observer.received(), std::vector<std::string>{"status/" + kUnit});
}

INSTANTIATE_TEST_SUITE_P(Examples, BrokerAcl, ::testing::Values(BrokerKind::mosquitto, BrokerKind::ejabberd),
                         [](const ::testing::TestParamInfo<BrokerKind>& info) { return support::broker_name(info.param); });

}  // namespace
