// What a client's configuration may make a VPN program do as root: the
// allow-lists per program, the copies of referenced files, and the
// configurations that real clients write.
#include "backends/ConfigurationPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvo {
namespace {

using Program = ConfiguredProgram;

// Hands out /copies/1, /copies/2, ... and remembers what it was asked for.
struct RecordingCopier {
    std::vector<std::pair<std::string, std::string>> calls;
    ReferencedFileCopier function() {
        return [this](std::string_view directive, std::string_view path) -> std::optional<std::string> {
            calls.emplace_back(directive, path);
            return "/copies/" + std::to_string(calls.size());
        };
    }
};

std::optional<std::string> refusalOf(Program program, std::string_view text) {
    RecordingCopier copier;
    return checkConfiguration(program, text, copier.function()).refusal;
}

struct Case {
    std::string text;
    std::string refusal;  // empty: accepted
};

void expectAll(Program program, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const auto refusal = refusalOf(program, c.text);
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal, std::nullopt) << c.text;
        } else {
            EXPECT_EQ(refusal.value_or("(accepted)"), c.refusal) << c.text;
        }
    }
}

TEST(ConfigurationPolicyOpenVPNTest, DirectivesThatRunOrWriteAnythingAreRefused) {
    const auto no = [](const char* d, int line = 1) {
        return "Directive '" + std::string(d) + "' is not allowed in an OpenVPN configuration (line " +
               std::to_string(line) + ").";
    };
    const auto value = [](const char* d) {
        return "Value of directive '" + std::string(d) + "' is not allowed in an OpenVPN configuration (line 1).";
    };
    expectAll(Program::OpenVPN, {
        {"up /tmp/x", no("up")}, {"--up /tmp/x", no("up")}, {"\"up\" /tmp/x", no("up")}, {"'up' x", no("up")},
        {"Up /tmp/x", no("Up")}, {"route-up /x", no("route-up")}, {"tls-verify /x", no("tls-verify")},
        {"plugin /x.so", no("plugin")}, {"engine x", no("engine")}, {"providers x", no("providers")},
        {"pkcs11-providers /x.so", no("pkcs11-providers")}, {"iproute /tmp/ip", no("iproute")},
        {"management 127.0.0.1 1", no("management")}, {"daemon", no("daemon")}, {"log /tmp/l", no("log")},
        {"cd /", no("cd")}, {"writepid /p", no("writepid")}, {"status /s", no("status")},
        {"config /other.ovpn", no("config")}, {"dev-node /dev/sda", no("dev-node")},
        {"connection", no("connection")}, {"script-security 2", value("script-security")},
        {"script-security 1 x", value("script-security")}, {"dev ../../etc/x", value("dev")},
        {"setenv LD_PRELOAD /tmp/x.so", value("setenv")}, {"setenv opt", value("setenv")},
        {"setenv opt up /tmp/x", no("up")}, {"ca /a /b", value("ca")}, {"tls-auth /k 2", value("tls-auth")},
        {"crl-verify /d dir", value("crl-verify")}, {"auth-user-pass /a /b", value("auth-user-pass")},
        {"<up>\n/tmp/x\n</up>", no("up")}, {"<connection>\nremote a\nup /tmp/x\n</connection>", no("up", 3)},
        // OpenVPN ends the outer block at the first </connection>: nothing
        // nests inside one.
        {"<connection>\n<ca>\n</connection>\nup /x\n</ca>", no("ca", 2)},
        // A backslash in the name is an error to OpenVPN, never "up".
        {"u\\p /tmp/x", "Line 1 of the OpenVPN configuration is not valid: a backslash escapes a character other "
                        "than a backslash, a double quote or a blank."},
        {"remote \"a", "Line 1 of the OpenVPN configuration is not valid: a quotation mark is not closed."},
        {"client\n<ca>\nx\n", "Line 2 of the OpenVPN configuration is not valid: the inline block <ca> is not closed."},
    });
}

TEST(ConfigurationPolicyOpenVPNTest, CommentsDataAndHarmlessSettingsPass) {
    expectAll(Program::OpenVPN, {
        {"# up /tmp/x\n; up /tmp/x\n  #up\n\t;up", ""}, {"remote host 1194 # up /tmp/x", ""},
        {"remote host;up", ""}, {"ca /c \\# a comment, even escaped", ""}, {"--verb 3", ""},
        {"script-security 0", ""}, {"script-security 1", ""},
        {"setenv opt block-outside-dns", ""}, {"setenv FORWARD_COMPATIBLE 1\nsetenv UV_ID abc", ""},
        {"ignore-unknown-option block-outside-dns", ""}, {"dev tun0", ""}, {"auth-user-pass", ""}, {"dh none", ""},
        {"http-proxy proxy 8080 auto NTLM", ""}, {"<ca>\nup /tmp/x\n</ca>", ""},  // a block's content is data
        {"<key>\nx\n  </key> up /tmp/x", ""},  // OpenVPN skips the rest of the closing line
        {"\xEF\xBB\xBF" "client", ""}, {"", ""},
    });
}

TEST(ConfigurationPolicyTextTest, BytesNoProgramReadsTheSameWayAreRefused) {
    for (const Program program : {Program::OpenVPN, Program::SSH, Program::VPNC, Program::OpenConnect}) {
        for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
                 {std::string("# a\nx\0y\n", 8), "it holds a NUL character"},
                 {"# a\n# \xff\n", "it is not UTF-8 text"},
                 {"# a\n# x\ry\n", "it holds a control character"},  // vpnc ends a line there
                 {"# a\n# x\xe2\x80\xa8y\n", "it holds a control character"},
                 {"# a\n# \x1b[0m\n", "it holds a control character"},
             }) {
            const auto refusal = refusalOf(program, text);
            ASSERT_TRUE(refusal) << text;
            EXPECT_NE(refusal->find("Line 2 of the"), std::string::npos) << *refusal;
            EXPECT_NE(refusal->find(reason), std::string::npos) << *refusal;
        }
        EXPECT_EQ(refusalOf(program, "# a\r\n# b\r\n"), std::nullopt);
    }
    // Longer lines would be cut by the program and their rest read as a line
    // of its own.
    EXPECT_EQ(refusalOf(Program::OpenVPN, "<ca>\n" + std::string(255, 'A') + "\n</ca>\n"),
              "Line 2 of the OpenVPN configuration is not valid: it is longer than 254 bytes.");
    EXPECT_EQ(refusalOf(Program::OpenVPN, "# " + std::string(252, 'A')), std::nullopt);
    EXPECT_EQ(refusalOf(Program::VPNC, "Domain " + std::string(193, 'a')),
              "Line 1 of the vpnc configuration is not valid: it is longer than 199 bytes.");
    EXPECT_EQ(refusalOf(Program::SSH, "Host " + std::string(5000, 'a')), std::nullopt);
}

TEST(ConfigurationPolicyFilesTest, ReferencedPathsAreReplacedByTheCopiesAndNothingElseChanges) {
    struct Rewrite {
        Program program;
        std::string text;
        std::vector<std::pair<std::string, std::string>> calls;
        std::string expected;
    };
    const std::vector<Rewrite> rewrites = {
        {Program::OpenVPN, "client\r\nca \"/Users/J Doe/ca.crt\"  # theirs\r\nkey '/k' \r\ntls-auth /ta.key 1\r\n",
         {{"ca", "/Users/J Doe/ca.crt"}, {"key", "/k"}, {"tls-auth", "/ta.key"}},
         "client\r\nca /copies/1  # theirs\r\nkey /copies/2 \r\ntls-auth /copies/3 1\r\n"},
        {Program::OpenVPN, "setenv opt cert /c\n<connection>\nhttp-proxy p 8080 /auth basic\n</connection>\n",
         {{"cert", "/c"}, {"http-proxy", "/auth"}},
         "setenv opt cert /copies/1\n<connection>\nhttp-proxy p 8080 /copies/2 basic\n</connection>\n"},
        {Program::OpenVPN, "a\\ b /x", {}, ""},  // refused below: not a directive
        {Program::SSH, "Host *\n  IdentityFile=\"/Users/J Doe/id\"\n  UserKnownHostsFile /dev/null /kh # x\n"
                       "  GlobalKnownHostsFile none",
         {{"IdentityFile", "/Users/J Doe/id"}, {"UserKnownHostsFile", "/kh"}},
         "Host *\n  IdentityFile=/copies/1\n  UserKnownHostsFile /dev/null /copies/2 # x\n  GlobalKnownHostsFile none"},
        {Program::VPNC, "CA-File   \"/etc/my ca.pem\"  \n", {{"CA-File", "/etc/my ca.pem"}}, "CA-File   /copies/1  \n"},
        {Program::OpenConnect, "cafile = /a b.pem \nsslkey=/k\n", {{"cafile", "/a b.pem "}, {"sslkey", "/k"}},
         "cafile = /copies/1\nsslkey=/copies/2\n"},
    };
    for (const Rewrite& r : rewrites) {
        RecordingCopier copier;
        const ConfigurationCheck check = checkConfiguration(r.program, r.text, copier.function());
        if (r.expected.empty()) {
            EXPECT_TRUE(check.refusal) << r.text;
            EXPECT_TRUE(copier.calls.empty());
            continue;
        }
        EXPECT_EQ(check.refusal, std::nullopt) << r.text;
        EXPECT_EQ(check.text, r.expected);
        EXPECT_EQ(copier.calls, r.calls) << r.text;
    }
}

TEST(ConfigurationPolicyFilesTest, AFileThatCannotBeCopiedRefusesTheConfiguration) {
    const std::string text = "client\nremote vpn.example.com\nverb 3\nca /etc/ca.crt\n";
    const auto with = [&](std::optional<std::string> copy, const std::string& config) {
        return checkConfiguration(Program::OpenVPN, config,
                                  [&](std::string_view, std::string_view) { return copy; });
    };
    const std::string refusal = "File of directive 'ca' could not be used (line 4).";
    for (const auto& copy : std::vector<std::optional<std::string>>{std::nullopt, "relative/ca", "/a b", "/a%d"}) {
        const ConfigurationCheck check = with(copy, text);
        EXPECT_EQ(check.refusal, refusal) << copy.value_or("nullopt");
        EXPECT_EQ(check.text, "");
    }
    EXPECT_EQ(checkConfiguration(Program::OpenVPN, text, nullptr).refusal, refusal);
    // The program would read a relative path from a folder the client can
    // write: the copier is not even asked.
    RecordingCopier copier;
    EXPECT_EQ(checkConfiguration(Program::OpenVPN, "ca ca.crt\n", copier.function()).refusal,
              "File of directive 'ca' could not be used (line 1).");
    // Nothing is copied for a configuration refused further down.
    EXPECT_TRUE(checkConfiguration(Program::OpenVPN, "ca /ca\nup /x\n", copier.function()).refusal);
    EXPECT_TRUE(copier.calls.empty());
    // A copy path that makes the line too long for OpenVPN.
    EXPECT_EQ(with("/" + std::string(260, 'c'), text).refusal, refusal);
}

TEST(ConfigurationPolicySSHTest, CommandsLibrariesAndRootsCredentialsAreRefused) {
    const auto no = [](const std::string& d) {
        return "Directive '" + d + "' is not allowed in an ssh configuration (line 1).";
    };
    const auto value = [](const char* d) {
        return "Value of directive '" + std::string(d) + "' is not allowed in an ssh configuration (line 1).";
    };
    expectAll(Program::SSH, {
        {"ProxyCommand nc %h %p", no("ProxyCommand")}, {"proxycommand nc", no("proxycommand")},
        {"ProxyCommand=nc %h", no("ProxyCommand")}, {"\"ProxyCommand\" nc", no("ProxyCommand")},
        {"  = ProxyCommand nc", no("ProxyCommand")}, {"Proxy\"Command\" nc", no("ProxyCommand")},
        {"ProxyJump jump", no("ProxyJump")}, {"LocalCommand id", no("LocalCommand")},
        {"KnownHostsCommand /x", no("KnownHostsCommand")}, {"RemoteCommand id", no("RemoteCommand")},
        {"Include /x", no("Include")}, {"SecurityKeyProvider /x.so", no("SecurityKeyProvider")},
        {"XAuthLocation /x", no("XAuthLocation")}, {"SendEnv *", no("SendEnv")},
        {"Match exec \"id\"", no("Match exec")}, {"Match host x exec y", no("Match exec")},
        {"Match !EXEC y", no("Match exec")}, {"Match exec=y", no("Match exec")},
        {"Match host=x exec y", no("Match exec")}, {"Match host \"a b\" exec y", no("Match exec")},
        {"Match host 'a exec' y", no("Match exec'")},  // the older split sees exec' as a criterion
        {"Match bogus x", no("Match bogus")}, {"PermitLocalCommand yes", value("PermitLocalCommand")},
        {"ForwardAgent yes", value("ForwardAgent")}, {"ForwardAgent /tmp/agent", value("ForwardAgent")},
        {"ControlMaster auto", value("ControlMaster")}, {"ControlPath /tmp/c", value("ControlPath")},
        {"IdentityAgent /tmp/s", value("IdentityAgent")}, {"PKCS11Provider /x.so", value("PKCS11Provider")},
        {"GSSAPIDelegateCredentials yes", value("GSSAPIDelegateCredentials")},
        {"LocalForward /tmp/sock host:22", value("LocalForward")},
        {"RemoteForward 8080 /var/run/docker.sock", value("RemoteForward")},
        {"DynamicForward /tmp/s", value("DynamicForward")}, {"TunnelDevice ../x", value("TunnelDevice")},
        {"IdentityFile /a /b", value("IdentityFile")},
        {"Host x\n  Port \"22", "Line 2 of the ssh configuration is not valid: a quotation mark is not closed."},
    });
    expectAll(Program::SSH, {
        {"# ProxyCommand nc\n   #LocalCommand x\n\n", ""}, {"Match host exec", ""},  // a host named exec
        {"Match final host *.corp user admin localuser root", ""}, {"Match canonical all", ""},
        {"Host * !bastion\n  PermitLocalCommand no\n  ForwardAgent no\n  ControlPath none\n  PKCS11Provider none", ""},
        {"LocalForward 127.0.0.1:8080 intranet:80\nRemoteForward 9000 localhost:22\nDynamicForward 1080", ""},
        {"RemoteForward /remote/sock localhost:22", ""}, {"TunnelDevice any:0", ""}, {"Tunnel point-to-point", ""},
        {"IgnoreUnknown UseKeychain\nUseKeychain yes", ""},
    });
}

TEST(ConfigurationPolicyVPNCTest, OnlyDataSettingsPass) {
    const auto no = [](const char* d, int line = 1) {
        return "Directive '" + std::string(d) + "' is not allowed in a vpnc configuration (line " +
               std::to_string(line) + ").";
    };
    expectAll(Program::VPNC, {
        {"Script /tmp/x", no("Script")}, {"script /tmp/x", no("Script")}, {"SCRIPT\t/tmp/x", no("Script")},
        {"Pidfile /tmp/p", no("Pidfile")}, {"Password helper /x", no("Password helper")},
        {"CA-Dir /etc/ssl", no("CA-Dir")}, {"  Script /tmp/x", no("Script")}, {"Scriptx /tmp/x", no("Scriptx")},
        {"IPSec gateway a\nFoo bar", no("Foo", 2)}, {"Interface name ../../x",
                                                     "Value of directive 'Interface name' is not allowed in a vpnc "
                                                     "configuration (line 1)."},
        {"# Script /x\n\n   \nNo Detach\nInterface name tun7\nDebug 3\nLocal Port 0", ""},
    });
}

TEST(ConfigurationPolicyOpenConnectTest, OnlyDataOptionsPass) {
    const auto no = [](const char* d) {
        return "Directive '" + std::string(d) + "' is not allowed in an OpenConnect configuration (line 1).";
    };
    expectAll(Program::OpenConnect, {
        {"script=/tmp/x", no("script")}, {"script /tmp/x", no("script")}, {"script-tun", no("script-tun")},
        {"csd-wrapper=/x", no("csd-wrapper")}, {"csd-user=root", no("csd-user")}, {"setuid=root", no("setuid")},
        {"pid-file=/p", no("pid-file")}, {"os=win", no("os")}, {"config=/c", no("config")},
        {"external-browser=/x", no("external-browser")}, {"cookie=x", no("cookie")},
        {"cookie-on-stdin", no("cookie-on-stdin")}, {"passwd-on-stdin", no("passwd-on-stdin")},
        {"server=evil", no("server")}, {"--script=/x", no("--script")}, {"Script=/x", no("Script")},
        {"token-secret=@/etc/secret",
         "Value of directive 'token-secret' is not allowed in an OpenConnect configuration (line 1)."},
        {"interface=../x", "Value of directive 'interface' is not allowed in an OpenConnect configuration (line 1)."},
        {"  # script=/x\nbackground\ninterface=utun4\ntoken-secret=base32:ABC\nno-dtls\n", ""},
    });
}

// Configurations as clients and providers write them, accepted whole.
TEST(ConfigurationPolicyRealWorldTest, TypicalConfigurationsAreAcceptedWhole) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB8zCCAVygAwIBAgIJAL4s\n-----END CERTIFICATE-----\n";
    const std::string openvpn =
        "# Generated profile\nsetenv FORWARD_COMPATIBLE 1\nclient\ndev tun\nproto udp\n"
        "remote vpn.example.com 1194\nremote 203.0.113.7 443 tcp-client\nremote-random\nresolv-retry infinite\n"
        "nobind\npersist-key\npersist-tun\nremote-cert-tls server\nverify-x509-name server_Ab12 name\n"
        "cipher AES-256-GCM\ndata-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\nauth SHA256\n"
        "tls-version-min 1.2\ntls-cipher TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256\nkey-direction 1\n"
        "comp-lzo no\ncompress\nauth-user-pass /Users/me/Library/Korvo/auth.txt\nauth-nocache\n"
        "redirect-gateway def1 bypass-dhcp\nroute 10.0.0.0 255.0.0.0 net_gateway\nroute-ipv6 2001:db8::/32\n"
        "dhcp-option DNS 10.8.0.1\ndhcp-option DOMAIN corp.example\npull-filter ignore \"route-ipv6\"\n"
        "setenv opt block-outside-dns\nignore-unknown-option block-outside-dns\nreneg-sec 0\ntun-mtu 1500\n"
        "mssfix 1450\nkeepalive 10 60\nexplicit-exit-notify\nserver-poll-timeout 4\nscript-security 1\nverb 3\n"
        "mute 20\nstatic-challenge \"Enter OTP\" 1\npush-peer-info\n<ca>\n" + pem + "</ca>\n<cert>\n" + pem +
        "</cert>\n<key>\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END PRIVATE KEY-----\n</key>\n"
        "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n0123456789abcdef\n"
        "-----END OpenVPN Static key V1-----\n</tls-auth>\n<tls-crypt>\nx\n</tls-crypt>\n"
        "<connection>\nremote backup.example.com 1194 udp\nconnect-retry 2\n</connection>\n";
    RecordingCopier copier;
    ConfigurationCheck check = checkConfiguration(Program::OpenVPN, openvpn, copier.function());
    EXPECT_EQ(check.refusal, std::nullopt);
    std::string expected = openvpn;
    expected.replace(expected.find("/Users/me/Library/Korvo/auth.txt"), 32, "/copies/1");
    EXPECT_EQ(check.text, expected);

    const std::string ssh =
        "Host tunnel\n    HostName ssh.example.com\n    Port 2222\n    User korvo\n"
        "    IdentityFile /Users/me/.ssh/id_ed25519\n    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n"
        "    UserKnownHostsFile /Users/me/.ssh/known_hosts\n    ServerAliveInterval 30\n"
        "    ServerAliveCountMax 3\n    ExitOnForwardFailure yes\n    LocalForward 127.0.0.1:3389 10.0.0.5:3389\n"
        "    DynamicForward 1080\n    RemoteForward 2222 localhost:22\n    Compression yes\n"
        "    Ciphers chacha20-poly1305@openssh.com,aes256-gcm@openssh.com\n"
        "    KexAlgorithms curve25519-sha256\n    HostKeyAlgorithms ssh-ed25519\n    Tunnel point-to-point\n"
        "    TunnelDevice any:any\n    PreferredAuthentications publickey,password\n"
        "    PubkeyAuthentication yes\n    PasswordAuthentication yes\n    BatchMode no\n    ConnectTimeout 15\n"
        "    LogLevel VERBOSE\n    AddressFamily inet\n    ForwardAgent no\n\nMatch host *.internal user admin\n"
        "    ProxyCommand none\n";
    // ProxyCommand stays refused even as "none": ssh reads the rest of the
    // line as a shell command and only the exact word disables it.
    EXPECT_EQ(refusalOf(Program::SSH, ssh),
              "Directive 'ProxyCommand' is not allowed in an ssh configuration (line 31).");
    RecordingCopier sshCopier;
    check = checkConfiguration(Program::SSH, ssh.substr(0, ssh.find("    ProxyCommand")), sshCopier.function());
    EXPECT_EQ(check.refusal, std::nullopt);
    EXPECT_EQ(sshCopier.calls.size(), 2u);

    EXPECT_EQ(refusalOf(Program::VPNC, "IPSec gateway vpn.example.com\nIPSec ID corp\nIPSec obfuscated secret 3C5E\n"
                                       "Xauth username alice\nNAT Traversal Mode natt\nCA-File /Users/me/ca.pem\n"
                                       "Interface mode tun\nDPD idle timeout (our side) 0\nNoninteractive\n"),
              std::nullopt);
    EXPECT_EQ(refusalOf(Program::OpenConnect, "protocol=anyconnect\nuser=alice\nservercert=pin-sha256:AAAA\nno-dtls\n"
                                              "base-mtu=1400\nnon-inter\nbackground\ncafile=/Users/me/ca.pem\n"),
              std::nullopt);
}

}  // namespace
}  // namespace korvo
