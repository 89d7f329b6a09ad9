#include "clusterenv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

#include "support/process.h"

namespace vyx::test {

TClusterEnv::TClusterEnv() {
    // Below /tmp and open to read: the state transfer's rsync daemon runs as nobody.
    char tmpl[] = "/tmp/vyxcluster-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("Kein Ordner für den Cluster");
    FFolder = tmpl;
    ::chmod(FFolder.c_str(), 0755);
    ::setenv("VYX_CLUSTER_DIR", FFolder.c_str(), 1);
    ::setenv("VYX_VYXWEB_EXE", VYXWEB_EXE, 1);
    ::setenv("VYX_RELAY_EXE", VYX_RELAY_EXE, 1);
}

TClusterEnv::~TClusterEnv() {
    Run({"down"}, nullptr, 180000);
    // VYX_CLUSTER_KEEP=1 keeps the folder (the servers' and nodes' logs) for a look after a failure.
    const char* keep = std::getenv("VYX_CLUSTER_KEEP");
    if (keep && std::string(keep) == "1") return;
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
}

bool TClusterEnv::Run(const std::vector<std::string>& args, std::string* output, int timeoutMs) {
    // the script's messages go to its standard error: both end up in the output
    std::vector<std::string> a = {"/bin/bash", "-c", "exec \"$0\" \"$@\" 2>&1", VYX_CLUSTER_SCRIPT};
    a.insert(a.end(), args.begin(), args.end());
    TProgramResult r = RunProgram(a, timeoutMs);
    if (output) *output = r.Output;
    if (r.ExitCode == 0) ReadEnv();
    return r.Started && !r.TimedOut && r.ExitCode == 0;
}

void TClusterEnv::ReadEnv() {
    std::ifstream in(FFolder + "/cluster.env");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) FEnv[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

std::string TClusterEnv::Value(const std::string& key) const {
    auto it = FEnv.find(key);
    return it == FEnv.end() ? std::string() : it->second;
}

int TClusterEnv::BalancerPort() const {
    std::string b = Value("BALANCER");
    return std::atoi(b.substr(b.find(':') + 1).c_str());
}

std::string TClusterEnv::Server(const std::string& name) const {
    return "http://" + Value(name == "a" ? "SERVER_A" : "SERVER_B");
}

std::unique_ptr<TDBConnection> TClusterEnv::Node(int n) const {
    std::string addr = Value("NODE" + std::to_string(n));
    TDBConfig c;
    c.Host = addr.substr(0, addr.find(':'));
    c.Port = static_cast<unsigned>(std::atoi(addr.substr(addr.find(':') + 1).c_str()));
    c.User = Value("DB_USER");
    c.Password = Value("DB_PASSWORD");
    c.Database = Value("DB_NAME");
    c.CACertificate = Value("DB_CA");
    c.ConnectTimeoutSec = 5;
    c.ReadTimeoutSec = 60;
    auto conn = TDBConnection::Connect(c);
    // a read sees every write the cluster committed before it
    conn->ExecDirect("SET SESSION wsrep_sync_wait = 1");
    return conn;
}

std::string TClusterEnv::Scalar(TDBConnection& conn, const std::string& sql) {
    TQuery q(conn, sql);
    q.Open();
    return q.Eof() || q.Field(0).IsNull() ? std::string() : q.Field(0).AsString();
}

} // namespace vyx::test
