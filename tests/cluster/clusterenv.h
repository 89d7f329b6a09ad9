#pragma once
// A cluster on loopback for tests, brought up, changed and taken down by scripts/cluster.sh in a folder
// of its own (three Galera nodes, servers a and b, the balancer, the telegram relay): the test uses the
// script's recipe and its pids, and reads the addresses the script wrote.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/db.h"

namespace vyx::test {

class TClusterEnv {
public:
    TClusterEnv();
    ~TClusterEnv(); // takes the cluster down and removes its folder
    TClusterEnv(const TClusterEnv&) = delete;
    TClusterEnv& operator=(const TClusterEnv&) = delete;

    // Runs the script with the arguments ("up", "kill-node", "2" ...); false with the output in `output`.
    bool Run(const std::vector<std::string>& args, std::string* output = nullptr, int timeoutMs = 600000);
    bool Up(std::string* output) { return Run({"up"}, output); }

    // "http://127.0.0.1:PORT" of the balancer, or of server "a" / "b" directly.
    std::string Balancer() const { return "http://" + Value("BALANCER"); }
    int BalancerPort() const;
    std::string Server(const std::string& name) const;
    // A connection straight to node 1-3 (the database of the servers, causal reads).
    std::unique_ptr<TDBConnection> Node(int n) const;
    // The first column of the first row, "" without one.
    static std::string Scalar(TDBConnection& conn, const std::string& sql);

    const std::string& Folder() const { return FFolder; }
    std::string Value(const std::string& key) const;

private:
    std::string FFolder;
    std::map<std::string, std::string> FEnv;
    void ReadEnv();
};

} // namespace vyx::test
