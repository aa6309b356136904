// Private MQTT brokers for the tests: Debian's mosquitto, or ejabberd with its MQTT module, alone
// or as a two-node cluster. Each listens on 127.0.0.1 only, on a port of the test's choosing,
// keeps every file in a temporary directory, and is stopped by its process ID.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace support {

enum class BrokerKind { mosquitto, ejabberd };

// The broker that the system tests run against: TEST_BROKER=mosquitto (the default, also when
// unset or empty) or ejabberd; anything else throws, naming the value. Not an RCUNIT_ variable:
// the unit under test inherits the environment and refuses settings it does not know.
BrokerKind test_broker_kind();
std::string broker_name(BrokerKind kind);

// The sockets of a process that listen (TCP) or are bound (UDP) on an address other than a
// loopback one, as "address:port"; empty when there are none.
std::vector<std::string> non_loopback_sockets(pid_t pid);

// One ejabberd node, run as the ejabberd user from a complete ejabberd.yml that the caller gives
// (it names the MQTT port). Its distribution listens on dist_address:dist_port, a loopback
// address, and needs no epmd: nothing outlives the node. A start that leaves any socket of the
// node outside loopback stops the node and throws.
class EjabberdNode {
 public:
  struct Options {
    std::string dist_address = "127.0.0.1";
    int dist_port = 0;   // 0: a free one
    std::string cookie;  // the Erlang cookie; nodes of one cluster share it. Empty: a random one
    std::string ctl_settings;  // lines added to the node's ejabberdctl.cfg (e.g. ERL_MAX_PORTS=...)
  };
  EjabberdNode(int port, const std::string& config);
  EjabberdNode(int port, const std::string& config, const Options& options);
  ~EjabberdNode();
  EjabberdNode(const EjabberdNode&) = delete;
  EjabberdNode& operator=(const EjabberdNode&) = delete;

  // Starts the node and waits until it has started (its log says so: the configuration keeps
  // loglevel info) and its MQTT port accepts; throws with the node's output if not within 60 s.
  void start();
  // Ends the node by its process ID: SIGTERM, SIGKILL if it has not ended within 20 s.
  void stop();
  // SIGKILL at once, as a crash of the machine's broker would.
  void kill();
  bool running();

  int port() const { return port_; }
  // name@address, as the cluster commands name it.
  const std::string& node() const { return node_; }
  const std::string& dir() const { return dir_.path(); }
  pid_t pid() const { return beam_; }
  // The node's own log.
  std::string log() const;

  // Runs ejabberdctl against this node as the ejabberd user; its output, or a throw with the
  // output when it fails.
  std::string ctl(const std::vector<std::string>& args) const;
  // Registers the accounts (user, password) on the host "localhost", all at once.
  void register_users(const std::vector<std::pair<std::string, std::string>>& accounts) const;
  // Makes this node a member of the other's cluster.
  void join_cluster(const EjabberdNode& other) const;
  // The nodes of this node's cluster, as list_cluster names them.
  std::vector<std::string> cluster() const;

 private:
  std::vector<std::string> ctl_argv(const std::vector<std::string>& args) const;
  // How often the log says that ejabberd has started in the node.
  int starts() const;
  TempDir dir_;
  int port_;
  std::string node_;
  pid_t child_ = -1;  // runuser, the head of the node's process group
  pid_t beam_ = -1;   // the Erlang VM, from the node's PID file
  GroupGuard guard_;
};

// The ejabberd.yml of a test node: host "localhost", one MQTT listener on 127.0.0.1:port
// (TLS with the files of make_tls_files when tls_dir is set), every topic open to every client.
// Without accounts any user name and non-empty password logs in (anonymous logins); with
// accounts only those do, once registered.
std::string ejabberd_test_config(int port, bool accounts, const std::string& tls_dir = "");

// A private broker on a free loopback port, of the kind test_broker_kind() names, or of the kind
// given.
class Broker {
 public:
  // With a user and password, only that account may log in; without, anyone may (ejabberd still
  // wants a user name and password: client_user() gives them). With a TLS directory (see
  // make_tls_files) the listener speaks TLS with that directory's server certificate.
  explicit Broker(const std::string& user = "", const std::string& password = "", const std::string& tls_dir = "");
  Broker(BrokerKind kind, const std::string& user, const std::string& password, const std::string& tls_dir);
  // A mosquitto as a benchmark measures against: the broker's default queue limits, and only its
  // errors and warnings logged, so that its own logging costs the figures nothing. Without
  // nodelay it leaves Nagle's algorithm on, for the figure of what that costs.
  static std::unique_ptr<Broker> measured(bool nodelay = true);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  BrokerKind kind() const { return kind_; }
  int port() const { return port_; }
  // The mosquitto process, -1 for ejabberd or when stopped.
  pid_t pid() const { return pid_; }
  void stop();
  // Starts again on the same port.
  void start();
  // The broker's own log (connections, refusals).
  std::string log() const;
  // How many TCP connections the broker has accepted so far, as its log shows.
  int connection_attempts() const;
  // Whether the log shows a refused TLS handshake.
  bool logged_tls_refusal() const;

  // The login of test clients: the broker's account, a name of the tests' own for an anonymous
  // ejabberd, or none.
  std::string client_user() const;
  std::string client_password() const;
  // The unit's settings that point it at this broker: the port, and the login when it needs one.
  std::map<std::string, std::string> unit_env() const;

 private:
  struct Measured {
    bool nodelay = true;
  };
  explicit Broker(Measured);
  void start_mosquitto_with(const std::string& conf);
  BrokerKind kind_;
  TempDir dir_;
  std::string user_, password_;
  int port_;
  pid_t pid_ = -1;  // mosquitto
  GroupGuard guard_;
  std::unique_ptr<EjabberdNode> node_;  // ejabberd
};

// A broker with the fleet rules of packaging/ (mosquitto: rcunit-broker.conf and
// rcunit-broker.acl; ejabberd: rcunit-ejabberd.yml), moved to a free loopback port and temporary
// files, with these accounts (user, password). The observer, when named, is one of them that may
// read every topic, to watch what gets through.
class FleetBroker {
 public:
  FleetBroker(BrokerKind kind, const std::vector<std::pair<std::string, std::string>>& accounts,
              const std::string& observer = "");
  ~FleetBroker();
  FleetBroker(const FleetBroker&) = delete;
  FleetBroker& operator=(const FleetBroker&) = delete;
  BrokerKind kind() const { return kind_; }
  int port() const { return port_; }
  std::string log() const;

 private:
  void stop();
  BrokerKind kind_;
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;  // mosquitto
  GroupGuard guard_;
  std::unique_ptr<EjabberdNode> node_;  // ejabberd
};

// Two ejabberd nodes in one cluster, each with its own MQTT listener on 127.0.0.1; anonymous
// logins as for Broker (client_user(), client_password()). Node b joins a's cluster.
// The first line of `mosquitto -h` ("mosquitto version 2.0.11"), or "".
std::string mosquitto_version();

class EjabberdCluster {
 public:
  EjabberdCluster();
  EjabberdNode& a() { return *a_; }
  EjabberdNode& b() { return *b_; }
  static std::string client_user() { return "rcunit-test"; }
  static std::string client_password() { return "anonymous"; }

 private:
  std::unique_ptr<EjabberdNode> a_, b_;
};

}  // namespace support
