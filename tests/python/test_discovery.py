"""Finding LM Studio servers and the connection test, through the program's request driver.

Discovery runs only inside network namespaces that these tests make (tests/rig/netns.py): the
program's namespace is joined by veth pairs to two private networks of stand-in servers
(tests/rig/identify_server.py), and names come from the namespace's own hosts file. Nothing is
sent on this machine's real interfaces. The SSH half of the connection test talks to the tests'
own sshd on loopback.
"""

import json
import os
import subprocess
import sys
import time

import pytest

from conftest import RIG, built_tool, drive, make_home
import netns

LAN1, LAN2 = "10.201.7", "192.168.77"
SSH_TARGET = "bob@target.home"
V1_LOADED = ["google/gemma-4-26b-a4b"]
V0_LOADED = ["meta-llama-3.1-8b-instruct"]

# The program's hosts file: the reverse and forward names of the name rules.
PROG_HOSTS = [
    LAN1 + ".20 Studio.lan. target.home",   # the SSH setting's host resolves here
    LAN1 + ".26 Mini.lan",                  # reverse name; its .local form resolves back
    LAN1 + ".26 mini.local",
    LAN1 + ".27 Quiet.lan",                 # only the reverse name itself resolves back
    LAN1 + ".28 Lost.lan.",                 # a reverse name that resolves to nothing
    LAN1 + ".30 studio.test",               # the https server's certificate name
]


def lab_or_skip():
    reason = netns.unavailable()
    if reason:
        pytest.skip(reason)
    return netns.NetLab()


@pytest.fixture(scope="module")
def office(tmp_path_factory):
    """The program's namespace on two networks; LM Studio on all its own interfaces, servers of
    every kind on the first network, two on the second."""
    lab = lab_or_skip()
    try:
        tls = tmp_path_factory.mktemp("tls")
        subprocess.run([sys.executable, str(RIG / "test_ca.py"), str(tls), "studio.test",
                        LAN1 + ".30"], check=True, timeout=60)
        prog = lab.namespace("prog", hosts=PROG_HOSTS)
        lan1 = lab.namespace("lan1")
        lan2 = lab.namespace("lan2")
        lab.link(prog, [LAN1 + ".5/24"], lan1,
                 ["%s.%d/24" % (LAN1, i) for i in (20, 21, 22, 23, 24, 25, 26, 27, 28, 30)])
        lab.link(prog, [LAN2 + ".5/24"], lan2, [LAN2 + ".9/24", LAN2 + ".10/24"])
        lab.serve(prog, ["0.0.0.0:1234:v1"])
        kinds = {20: "v1", 21: "v0", 22: "redirect", 23: "status500", 24: "notobject",
                 25: "silent", 26: "v1", 27: "v1", 28: "v1"}
        lab.serve(lan1, ["%s.%d:1234:%s" % (LAN1, i, k) for i, k in kinds.items()])
        lab.serve(lan1, [LAN1 + ".30:8443:v1"],
                  tls=(str(tls / "server.pem"), str(tls / "server.key")))
        lab.serve(lan2, [LAN2 + ".9:1234:v1", LAN2 + ".10:1234:v1", LAN2 + ".10:5678:v0"])
        lab.prog = prog
        lab.ca = tls / "ca.pem"
        yield lab
    finally:
        lab.close()


def run_in(lab, ns, tool, data, requests, env=None, settings=None):
    """The driver `tool` inside namespace `ns` over [(path, body)]; gives the answer lines."""
    data.mkdir(parents=True, exist_ok=True)
    if settings is not None:
        (data / "settings.json").write_text(json.dumps(settings))
    text = "".join("%s\t%s\n" % (path, json.dumps(body)) for path, body in requests)
    full_env = dict(os.environ, LORVANE_DATA_DIR=str(data), LMSTUDIO_HOME=str(data / "no-lmstudio"))
    full_env.update(env or {})
    done = subprocess.run(lab.argv(ns, [str(tool)]), input=text, capture_output=True, text=True,
                          timeout=120, env=full_env)
    assert done.returncode == 0, done.stderr
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(answers) == len(requests), done.stderr
    return answers


def discover(lab, tmp_path, ports):
    start = time.monotonic()
    (answer,) = run_in(lab, lab.prog, built_tool("lorvane_request"), tmp_path / "data",
                       [("/api/discover", {})],
                       settings={"discovery_ports": ports, "ssh_target": SSH_TARGET})
    assert answer["ok"], answer
    return answer["reply"], time.monotonic() - start


def v1(host, port=1234, **names):
    return dict({"url": "http://%s:%d" % (host, port), "model_count": 3, "loaded": V1_LOADED,
                 "api": "v1", "local": False, "host": host, "port": port, "ssh_host": host},
                **names)


def v0(host, port=1234, **names):
    return dict(v1(host, port, **names), loaded=V0_LOADED, api="v0")


# --- Discovery ---------------------------------------------------------------------------------

def test_two_networks_are_swept_and_every_server_described(office, tmp_path):
    reply, took = discover(office, tmp_path, "1234")
    assert reply["ports"] == [1234]
    assert reply["scanned_hosts"] == 1 + 254 + 254
    assert reply["found"] == [
        # Listening on every interface: listed once, as 127.0.0.1, not again under .5.
        dict(v1("127.0.0.1", local=True), name="localhost"),
        v1(LAN1 + ".20", name="Studio.lan", ssh_host="target.home"),
        v0(LAN1 + ".21"),
        # .22 redirects, .23 answers 500, .24 an array and .25 never: none is LM Studio.
        v1(LAN1 + ".26", name="Mini.lan", ssh_host="mini.local"),
        v1(LAN1 + ".27", name="Quiet.lan", ssh_host="Quiet.lan"),
        v1(LAN1 + ".28", name="Lost.lan"),
        # Ordered as text: .10 before .9.
        v1(LAN2 + ".10"),
        v1(LAN2 + ".9"),
    ]
    # 509 endpoints over 128 workers, two 400 ms attempts where nothing answers, and 2 x 3 s for
    # the silent server in parallel.
    assert took < 15, took


def test_two_ports_are_tried_on_every_host(office, tmp_path):
    reply, _ = discover(office, tmp_path, "1234, 5678")
    assert reply["ports"] == [1234, 5678]
    assert reply["scanned_hosts"] == 509
    on_10 = [(s["port"], s["api"]) for s in reply["found"] if s["host"] == LAN2 + ".10"]
    assert sorted(on_10) == [(1234, "v1"), (5678, "v0")]
    assert len(reply["found"]) == 9


def test_ports_and_a_computer_without_a_network(tmp_path):
    """Only loopback: one host scanned. Bad ports fail before a single request is sent."""
    with lab_or_skip() as lab:
        solo = lab.namespace("solo")
        log = open(tmp_path / "requests.log", "w")
        lab.serve(solo, ["127.0.0.1:1234:v1", "127.0.0.1:5678:v0"], log=log)
        bad = ["0", "70000", "12a4", "1234 -5", "1234,0x10"]
        good = [("", [1234]), (",,,", [1234]), (" 5678 ,1234", [5678, 1234]),
                ("00001234", [1234])]
        def sweeps(values):
            requests = []
            for ports in values:
                requests += [("/api/settings", {"discovery_ports": ports}), ("/api/discover", {})]
            return run_in(lab, solo, built_tool("lorvane_request"), tmp_path / "data",
                          requests)[1::2]

        for ports, answer in zip(bad, sweeps(bad)):
            assert answer == {"ok": False, "error": "invalid discovery port"}, ports
        log.flush()
        assert (tmp_path / "requests.log").read_text() == ""
        for (ports, expected), answer in zip(good, sweeps([p for p, _ in good])):
            assert answer["ok"], (ports, answer)
            reply = answer["reply"]
            assert reply["ports"] == expected and reply["scanned_hosts"] == 1, ports
            # The order of one host's ports is not defined.
            assert sorted((s["host"], s["port"], s["api"], s["local"]) for s in reply["found"]) == [
                ("127.0.0.1", p, "v1" if p == 1234 else "v0", True) for p in sorted(expected)]
        assert "GET /api/v0/models" in (tmp_path / "requests.log").read_text()
        log.close()


# --- The connection test -----------------------------------------------------------------------

def connection_tests(lab, data, urls, env=None):
    requests = []
    for url in urls:
        requests += [("/api/settings", {"lmstudio_url": url}), ("/api/test", {})]
    answers = run_in(lab, lab.prog, built_tool("lorvane_request"), data, requests, env=env)
    for saved in answers[0::2]:
        assert saved["ok"], saved
    return [a["reply"] for a in answers[1::2]]


def test_connection_http_part(office, tmp_path):
    home = make_home(tmp_path / "lmstudio")
    env = {"LMSTUDIO_HOME": str(home)}
    urls = ["http://%s.20:1234/v1" % LAN1, "http://%s.20" % LAN1, "HTTP://%s.21:1234/api/v0/" % LAN1,
            "http://%s.22:1234" % LAN1, "http://%s.23:1234" % LAN1, "http://%s.24:1234" % LAN1,
            "https://studio.test:8443/x", "http://[::1]:1/"]
    replies = connection_tests(office, tmp_path / "plain", urls, env=env)
    https = connection_tests(office, tmp_path / "with-ca", ["https://studio.test:8443/x"],
                             env=dict(env, LORVANE_TEST_CA_FILE=str(office.ca)))
    none = {"error": "No LM Studio server answered"}
    assert [r["http"] for r in replies] == [
        {"url": "http://%s.20:1234" % LAN1, "model_count": 3, "loaded": V1_LOADED, "api": "v1"},
        {"url": "http://%s.20:1234" % LAN1, "model_count": 3, "loaded": V1_LOADED, "api": "v1"},
        {"url": "http://%s.21:1234" % LAN1, "model_count": 3, "loaded": V0_LOADED, "api": "v0"},
        none, none, none,
        none,  # a certificate from an authority this computer does not trust
        none,
    ]
    assert https[0]["http"] == {"url": "https://studio.test:8443", "model_count": 3,
                                "loaded": V1_LOADED, "api": "v1"}
    # The files part read this computer's LM Studio folder, whatever the server said.
    for r in replies + https:
        files = r["files"]
        assert files["python"] == "native" and files["home_exists"] is True
        assert files["lmstudio_home"] == str(home) and files["config_count"] == 1
        assert not {"configs", "models", "lms_ls", "hub"} & set(files)


def test_connection_files_part_fails_alone(office, tmp_path):
    home = make_home(tmp_path / "lmstudio")
    cfg = home / ".internal" / "user-concrete-model-default-config"
    os.symlink("/etc", cfg / "linked")
    (reply,) = connection_tests(office, tmp_path / "data", ["http://%s.20:1234" % LAN1],
                                env={"LMSTUDIO_HOME": str(home)})
    assert reply["http"]["api"] == "v1"
    assert reply["files"] == {"error": "linked config path refused: %s" % (cfg / "linked")}


def test_connection_over_ssh(request_driver, lm_home, ssh_path, tmp_path):
    """Files over the tests' sshd on loopback; the HTTP half at a loopback stand-in, then at a
    closed loopback port."""
    server = subprocess.Popen([sys.executable, str(RIG / "identify_server.py"), "--quiet",
                               "--listen", "127.0.0.1:0:v1"], stdout=subprocess.PIPE, text=True)
    try:
        (port,) = netns.ready_ports(server)
        ssh = {"access": "ssh", "ssh_target": "root@127.0.0.1"}
        answers = drive(request_driver, tmp_path / "data", [
            ("/api/settings", dict(ssh, lmstudio_url="http://127.0.0.1:%d" % port)),
            ("/api/test", {}),
            ("/api/settings", {"lmstudio_url": "http://127.0.0.1:1"}),
            ("/api/test", {}),
            ("/api/settings", {"ssh_target": "root@127.0.0.1", "remote_python": "no-such-python"}),
            ("/api/test", {}),
        ], {"LMSTUDIO_HOME": str(tmp_path / "no-local-lmstudio")})
    finally:
        server.terminate()
        server.wait(timeout=10)
        server.stdout.close()
    assert all(a["ok"] for a in answers), answers
    both, http_down, files_down = (a["reply"] for a in answers[1::2])
    assert both["http"]["url"] == "http://127.0.0.1:%d" % port
    files = both["files"]
    assert files["python"][0].isdigit() and files["lmstudio_home"] == str(lm_home)
    assert files["config_count"] == 1 and files["home_exists"] is True
    assert not {"configs", "models", "lms_ls", "hub"} & set(files)
    assert http_down["http"] == {"error": "No LM Studio server answered"}
    assert http_down["files"] == files
    assert files_down["http"] == http_down["http"]
    assert files_down["files"]["error"].startswith("SSH failed: exit status 127 ")
