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
