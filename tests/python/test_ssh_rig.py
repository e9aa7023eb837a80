"""The test rig's ssh can only reach loopback: the wrapper refuses other hosts and proxies with
a failing exit, and a test that set up no ssh finds one that refuses everything."""

import os
import shutil
import subprocess

import pytest

import sshd as sshd_rig


def run(bin_dir, *args):
    env = dict(os.environ, PATH=sshd_rig.path_with(str(bin_dir)))
    return subprocess.run(["ssh"] + list(args), env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)


def test_no_ssh_set_up_means_none_runs():
    found = shutil.which("ssh")
    assert found and open(found).read().count("--guard") == 1
    done = subprocess.run(["ssh", "-o", "BatchMode=yes", "--", "192.168.1.5", "python3", "-"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 255
    assert "refusing to run ssh: this test set up no ssh of its own" in done.stderr


@pytest.mark.parametrize("args, why", [
    (["--", "192.168.1.5", "python3", "-"], "192.168.1.5 is not loopback"),
    (["-p", "22", "bob@studio.local", "true"], "studio.local is not loopback"),
    (["--", "bob@[fe80::1]", "true"], "fe80::1 is not loopback"),
    (["-o", "ProxyCommand=nc 192.168.1.5 22", "--", "127.0.0.1", "true"], "the option ProxyCommand"),
    (["-oProxyJump=192.168.1.5", "127.0.0.1", "true"], "the option ProxyJump"),
    (["-J", "192.168.1.5", "127.0.0.1", "true"], "a jump host"),
    (["-o", "HostName 192.168.1.5", "127.0.0.1", "true"], "the option HostName"),
])
def test_wrapper_refuses_anything_but_loopback(ssh_server, args, why):
    bin_dir = ssh_server.wrapper("refusing", allowed_hosts=["10.77.0.2"])
    done = run(bin_dir, *args)
    assert done.returncode == 255
    assert why in done.stderr
    assert "lorvane test rig" in done.stderr


@pytest.mark.parametrize("target", ["127.0.0.1", "root@127.0.0.1"])
def test_wrapper_reaches_the_tests_own_sshd(ssh_server, target):
    bin_dir = ssh_server.wrapper("loopback")
    done = run(bin_dir, "-o", "BatchMode=yes", "--", target, "echo", "reached")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "reached"


def test_namespace_addresses_the_test_listed_are_let_through(ssh_server):
    # The address is allowed, so the wrapper hands over to ssh, which then fails to connect
    # (nothing listens there in this namespace): not the rig's refusal.
    bin_dir = ssh_server.wrapper("netns", allowed_hosts=["127.0.0.2"])
    done = run(bin_dir, "-o", "BatchMode=yes", "-o", "ConnectTimeout=2", "--", "127.0.0.2", "true")
    assert "lorvane test rig" not in done.stderr
