"""The group's task service and the cluster state."""
import pytest

import tessel
from conftest import tessel_json


@pytest.mark.usefixtures("ipcd")
def test_service_start_status_stop():
    status = tessel.service_status()
    assert (status.name, status.running, status.pid) == ("OrbTskSrvgroup200", False, None)
    tessel.service_start()
    try:
        status = tessel.service_status()
        assert status.running and status.state == "running" and status.pid > 0
        assert tessel_json("service", "status")["pid"] == status.pid
        tessel.service_start()  # already running: nothing to do
    finally:
        tessel.service_stop()
    assert tessel.service_status() == ("OrbTskSrvgroup200", "stopped", False, None)


def test_cluster_state_of_an_unshared_installation():
    assert tessel.cluster_disk() is None
    assert tessel.is_active_node() == tessel_json("cluster", "active")["active"]
    assert tessel.can_update_active_profile()
