// The example broker configuration of packaging/mosquitto, run by a real mosquitto: each unit
// reads only its command topic and writes only its report topics; the application sees all.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "support.h"

using support::read_file;
using support::wait_until;
using support::write_file;

namespace {

const std::string kUnit = "RC010100000001";
const std::string kOther = "RC020200000002";
const std::string kExamples = std::string(RCUNIT_SOURCE_DIR) + "/packaging/mosquitto/";

// Replaces the one line that starts with `key` (a whole line of the example) or fails.
std::string replace_line(const std::string& text, const std::string& key, const std::string& line) {
  std::regex re("^" + key + "\\b.*$", std::regex::multiline);
  std::smatch m;
  if (!std::regex_search(text, m, re)) throw std::runtime_error("example lacks a '" + key + "' line");
  return std::regex_replace(text, re, line);
}

// mosquitto with the example's settings, moved to a free loopback port and temporary files.
class ExampleBroker {
 public:
  ExampleBroker() : port_(support::free_port()) {
    for (const auto& [user, password] : {std::pair<std::string, std::string>{kUnit, "unit-secret"},
                                         {kOther, "other-secret"},
                                         {"app", "app-secret"},
                                         {"observer", "observer-secret"}}) {
      std::string cmd = "mosquitto_passwd -b " + dir_.file("passwd") + " " + user + " " + password;
      if (!support::exists(dir_.file("passwd"))) write_file(dir_.file("passwd"), "");
      if (system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
    }
    // The example's rules unchanged; the observer only watches what gets through.
    write_file(dir_.file("acl"), read_file(kExamples + "rcunit-broker.acl") + "\nuser observer\ntopic read #\n");
    std::string conf = read_file(kExamples + "rcunit-broker.conf");
    conf = replace_line(conf, "listener 1883", "listener " + std::to_string(port_) + " 127.0.0.1");
    conf = replace_line(conf, "password_file", "password_file " + dir_.file("passwd"));
    conf = replace_line(conf, "acl_file", "acl_file " + dir_.file("acl"));
    conf += "persistence false\nlog_dest file " + dir_.file("broker.log") + "\n";
    write_file(dir_.file("mosquitto.conf"), conf);

    pid_ = fork();
    if (pid_ == 0) {
      execlp("mosquitto", "mosquitto", "-c", dir_.file("mosquitto.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ExampleBroker() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string log() const { return read_file(dir_.file("broker.log")); }

 private:
  support::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// An MQTT 5 client that keeps the broker's answers: the connection's reason code, each
// subscription's granted QoS and the topic of every message received, in order.
class Client {
 public:
  Client(int port, const std::string& user, const std::string& password) {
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

class BrokerAclTest : public ::testing::Test {
 protected:
  ExampleBroker broker;
};

TEST_F(BrokerAclTest, OnlyKnownUsersWithTheirPasswordConnect) {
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

TEST_F(BrokerAclTest, AUnitReceivesOnlyItsOwnCommands) {
  Client unit(broker.port(), kUnit, "unit-secret");
  Client other(broker.port(), kOther, "other-secret");
  Client app(broker.port(), "app", "app-secret");
  Client observer(broker.port(), "observer", "observer-secret");
  // The broker grants any subscription and filters what it delivers, so ask for everything.
  ASSERT_EQ(unit.subscribe("#"), 1);
  ASSERT_EQ(unit.subscribe("app2dev/" + kOther), 1);
  ASSERT_EQ(observer.subscribe("#"), 1);

  other.publish("dev2app/" + kOther);
  other.publish(kOther);
  app.publish("app2dev/" + kOther);
  ASSERT_TRUE(wait_until([&] { return observer.received().size() == 3; })) << broker.log();
  // Whatever the broker routed before this command, it queued for the unit ahead of it.
  app.publish("app2dev/" + kUnit);
  ASSERT_TRUE(wait_until([&] { return unit.got("app2dev/" + kUnit); })) << broker.log();
  EXPECT_EQ(unit.received(), std::vector<std::string>{"app2dev/" + kUnit});
}

TEST_F(BrokerAclTest, AUnitPublishesOnlyOnItsReportTopics) {
  Client unit(broker.port(), kUnit, "unit-secret");
  Client app(broker.port(), "app", "app-secret");
  Client observer(broker.port(), "observer", "observer-secret");
  ASSERT_EQ(observer.subscribe("#"), 1);
  ASSERT_EQ(app.subscribe("dev2app/#"), 1);
  ASSERT_EQ(app.subscribe("+"), 1);

  // Refused publications first: the broker keeps one client's messages in order, so once the
  // last allowed one has arrived every refused one would have arrived before it.
  const std::string refused_topics[] = {"dev2app/" + kOther, kOther, "app2dev/" + kUnit, "app2dev/" + kOther,
                                        "other/topic"};
  for (const std::string& t : refused_topics) unit.publish(t);
  unit.publish(kUnit);
  unit.publish("dev2app/" + kUnit);
  ASSERT_TRUE(wait_until([&] { return observer.got("dev2app/" + kUnit); })) << broker.log();

  EXPECT_EQ(observer.received(), (std::vector<std::string>{kUnit, "dev2app/" + kUnit}));
  ASSERT_TRUE(wait_until([&] { return app.got("dev2app/" + kUnit) && app.got(kUnit); }));
}

TEST_F(BrokerAclTest, TheApplicationCommandsEveryUnitButCannotImpersonateOne) {
  Client app(broker.port(), "app", "app-secret");
  Client observer(broker.port(), "observer", "observer-secret");
  ASSERT_EQ(observer.subscribe("#"), 1);
  app.publish("dev2app/" + kUnit);
  app.publish(kUnit);
  app.publish("app2dev/" + kOther);
  app.publish("app2dev/" + kUnit);
  ASSERT_TRUE(wait_until([&] { return observer.got("app2dev/" + kUnit); }));
  EXPECT_EQ(observer.received(), (std::vector<std::string>{"app2dev/" + kOther, "app2dev/" + kUnit}));
}

}  // namespace
