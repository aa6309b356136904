// Two ejabberd nodes in one cluster: what a client publishes on one node reaches a subscriber on
// the other, in both directions. Whatever broker the other system tests use, this one is ejabberd.
#include <gtest/gtest.h>

#include <algorithm>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;
using support::EjabberdCluster;
using support::MqttClient;

namespace {

TEST(EjabberdClusterOfTwo, EachNodeDeliversWhatIsPublishedOnTheOther) {
  EjabberdCluster cluster;
  auto nodes = cluster.a().cluster();
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::string> expected = {cluster.a().node(), cluster.b().node()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(nodes, expected);
  for (const auto& s : {cluster.a().pid(), cluster.b().pid()}) EXPECT_EQ(support::non_loopback_sockets(s), std::vector<std::string>{});

  MqttClient on_a(cluster.a().port(), EjabberdCluster::client_user(), EjabberdCluster::client_password());
  MqttClient on_b(cluster.b().port(), EjabberdCluster::client_user(), EjabberdCluster::client_password());
  ASSERT_TRUE(on_a.connected());
  ASSERT_TRUE(on_b.connected());
  on_a.subscribe("app2dev/#");
  on_b.subscribe("dev2app/#");
  // A subscription reaches the other node through the cluster's shared tables, a moment after the
  // SUBACK: publish until it arrives.
  auto delivered = [](MqttClient& from, MqttClient& to, const std::string& topic) {
    return support::wait_until([&] {
      from.publish(topic, "across");
      return support::wait_until([&] { return !to.messages_on(topic).empty(); }, 500ms);
    }, 20s, 0ms);
  };
  EXPECT_TRUE(delivered(on_b, on_a, "app2dev/AB0101CDEFGHIJ")) << cluster.a().log();
  EXPECT_TRUE(delivered(on_a, on_b, "dev2app/AB0101CDEFGHIJ")) << cluster.b().log();
  EXPECT_EQ(on_a.messages_on("app2dev/AB0101CDEFGHIJ").front().payload, "across");
  // Each node delivers only what was subscribed on it.
  EXPECT_TRUE(on_a.messages_on("dev2app/AB0101CDEFGHIJ").empty());
  EXPECT_TRUE(on_b.messages_on("app2dev/AB0101CDEFGHIJ").empty());
}

}  // namespace

namespace {

std::string forward(int val) { return support::drive_command(1, val); }

// Two units, one on each node, each driven through the other node; the node of the first is
// killed: it fails over to the survivor, says "online" there and obeys again.
TEST(EjabberdClusterOfTwo, AUnitFailsOverToTheSurvivingNodeAndObeys) {
  EjabberdCluster cluster;
  const std::string user = EjabberdCluster::client_user(), password = EjabberdCluster::client_password();
  struct One {
    std::string id;
    support::TempDir dir;
    std::unique_ptr<support::Unit> unit;
    long throttle() { return support::vcd_last(dir.file("trace.vcd"), "pwm21"); }
  };
  One first{"AB0101CLUSTR01", {}, nullptr}, second{"AB0101CLUSTR02", {}, nullptr};
  auto start = [&](One& u, int primary, int other) {
    support::write_file(u.dir.file("Deviceld.txt"), u.id + "\n");
    u.unit = std::make_unique<support::Unit>(
        u.dir.path() + "/",
        std::map<std::string, std::string>{
            {"RCUNIT_BROKER_HOST", "127.0.0.1:" + std::to_string(primary) + ",127.0.0.1:" + std::to_string(other)},
            {"RCUNIT_BROKER_USER", user},
            {"RCUNIT_BROKER_PASSWORD", password},
            {"RCUNIT_SIM_TRACE", u.dir.file("trace.vcd")}});
  };
  start(first, cluster.a().port(), cluster.b().port());
  start(second, cluster.b().port(), cluster.a().port());
  MqttClient on_a(cluster.a().port(), user, password), on_b(cluster.b().port(), user, password);
  on_b.subscribe("status/#");
  auto obeys = [](MqttClient& app, One& u, int val, long duty) {
    return support::wait_until([&] {
      app.publish("app2dev/" + u.id, forward(val));
      return support::wait_until([&] { return u.throttle() == duty; }, 300ms);
    }, 40s, 0ms);
  };
  ASSERT_TRUE(obeys(on_b, first, 50, 71)) << first.unit->err() << cluster.a().log();
  ASSERT_TRUE(obeys(on_a, second, 50, 71)) << second.unit->err();

  size_t statuses = on_b.messages_on("status/" + first.id).size();
  cluster.a().kill();
  // On the survivor: the first unit back online through node b, and obeying there.
  EXPECT_TRUE(support::wait_until([&] {
    auto s = on_b.messages_on("status/" + first.id);
    for (size_t i = statuses; i < s.size(); ++i)
      if (s[i].payload.find("\"online\"") != std::string::npos) return true;
    return false;
  }, 60s)) << support::read_file(first.dir.file("log/log.log"));
  EXPECT_TRUE(obeys(on_b, first, 120, 65));
  EXPECT_TRUE(obeys(on_b, second, 120, 65));
  // Whether the will came: node a held the first unit's session, and node a is gone.
  bool lost = false;
  for (const auto& m : on_b.messages_on("status/" + first.id)) lost |= m.payload.find("\"lost\"") != std::string::npos;
  RecordProperty("will_seen_after_its_node_died", lost ? "yes" : "no");
}

}  // namespace
