/*
 * Opens a manager on the fixture's data folder with short retry delays and the test's clock, and
 * closes it again. The folder and clock belong to the fixture, so a close followed by an open acts
 * out a restart.
 */
#include "support/manager_fixture.hpp"

#include "support/process.hpp"

namespace vtl::test {

using namespace std::chrono_literals;

std::shared_ptr<manager::Manager> ManagerFixture::open(bool autoResume, int maxRetries) {
  manager::Options o;
  o.DataDir = data;
  o.NoAutoResume = !autoResume;
  o.RetryBase = 20ms;
  o.IdleTimeout = idleTimeout;
  o.ConnectTimeout = 5s;
  o.JournalEvery = 500ms;
  // Holds its own share of the clock, so the function stays valid even if it outlives the fixture.
  o.Clock = [c = clock] { return c->now(); };
  o.Steady = [c = clock] { return c->steady(); };
  o.MaxConnections = maxConnections;
  o.ToolSilence = toolSilence;
  o.MetadataWait = metadataWait;
  auto made = manager::Manager::NewManager(o);
  if (!made) return nullptr;
  m = *made;
  model::Settings s = *m->settings();
  if (s.DefaultDir != downloads) {
    s.DefaultDir = downloads;
    s.Categories.clear();  // rebuilt for the new downloads folder
  }
  s.MaxRetries = maxRetries;
  (void)m->SetSettings(s);
  return m;
}

void ManagerFixture::close() {
  if (m) m->Close();
  m.reset();
}

ManagerFixture::~ManagerFixture() { close(); }

bool ManagerFixture::waitStatus(const std::string& id, std::string_view status, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // A failed lookup counts as not there yet, so polling goes on.
        auto d = m->Get(id);
        return d && d->Status == status;
      },
      limit);
}

}  // namespace vtl::test
