from fastapi.testclient import TestClient
from main import app

client = TestClient(app)

def test_root() -> None:
    r = client.get("/")
    assert r.status_code == 200
    assert r.json()["ok"] is True
