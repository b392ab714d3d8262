#include "platform/net/ping.h"

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/variant.h"

namespace platform {

void PingComponent::FireOnPing(const std::string& text, int32_t status, int32_t time,
                               int32_t extra) {
  // A copy, so that a handler that replaces the handlers does not destroy itself.
  OnPingHandler fn = on_ping_;
  if (fn) fn(index_, text, status, time, extra);
}

void PingComponent::FireOnPingError(const std::string& message, int32_t extra) {
  OnPingErrorHandler fn = on_ping_error_;
  if (fn) fn(index_, message, extra);
}

void PingComponent::FireOnSamples(const std::vector<int32_t>& rtts, const std::string& error) {
  OnSamplesHandler fn = on_samples_;
  if (fn) fn(index_, rtts, error);
}

void PingComponent::SetSamples(int16_t count) {
  if (count < 0 || count == 1) RaiseError(kErrInvalidPropertyValue, "Invalid property value");
  samples_ = count;
}

namespace {

constexpr int32_t kStatusReply = 0;
constexpr int32_t kStatusNoReply = -1;
// IcmpSendEcho's IP_REQ_TIMED_OUT, handed along with a time-out message.
constexpr int32_t kReqTimedOut = 11010;
constexpr int32_t kNameServerSilent = 11002;  // as the resolver reports its own time-out

// One request of a sampling job, registered with the sockets as its own waiter, since
// several of a job's requests are out at once.
struct SampleRequest final : IcmpSockets::Waiter {
  void OnEchoReply(int32_t rtt_ms, int32_t /*data_bytes*/) override { on_reply(rtt_ms); }
  void OnSendFailed(const NetError& error) override { on_send_failed(error); }

  std::function<void(int32_t)> on_reply;
  std::function<void(const NetError&)> on_send_failed;
  IcmpSockets::RequestId request = 0;
  MessageLoop::TimerId timer = 0;  // its time-out
  int32_t rtt = -1;
  bool over = false;
};

// One job's resources; destroying it releases them all, so ending a job is one reset.
struct Job {
  Job(MessageLoop& loop, IcmpSockets& sockets, uint64_t id)
      : loop(loop), sockets(sockets), id(id) {}
  ~Job() {
    sockets.Forget(request);
    if (slot_timer != 0) loop.StopTimer(slot_timer);
    if (lookup_timer != 0) loop.StopTimer(lookup_timer);
    if (spacing_timer != 0) loop.StopTimer(spacing_timer);
    for (const auto& s : samples) {
      sockets.Forget(s->request);
      if (s->timer != 0) loop.StopTimer(s->timer);
    }
  }

  MessageLoop& loop;
  IcmpSockets& sockets;
  const uint64_t id;
  int16_t count = 1;
  int32_t timeout_ms = 1000;
  int16_t packet_size = 32;

  std::unique_ptr<Resolver::Request> lookup;
  MessageLoop::TimerId lookup_timer = 0;  // ends a look-up that takes too long
  IpAddress target;
  std::string target_text;
  // Ends the current request's time slot: its time-out, and the earliest moment for the
  // next request.
  MessageLoop::TimerId slot_timer = 0;

  int sent = 0;
  bool answered_any = false;
  // The current request is out and has neither been answered nor timed out.
  IcmpSockets::RequestId request = 0;

  // A sampling job: the requests wanted, those sent so far, and the pause before the next.
  int16_t samples_wanted = 0;
  std::vector<std::unique_ptr<SampleRequest>> samples;
  MessageLoop::TimerId spacing_timer = 0;
  std::string sample_error;
};

class IcmpPingComponent final : public PingComponent, private IcmpSockets::Waiter {
 public:
  IcmpPingComponent(MessageLoop& loop, PingOptions options, std::shared_ptr<IcmpSockets> sockets)
      : loop_(loop),
        resolver_(loop, std::move(options.resolver)),
        lookup_limit_ms_(options.lookup_limit_ms),
        sockets_(sockets != nullptr ? std::move(sockets)
                                    : IcmpSockets::Make(loop, options.socket_kind)) {}

  void Ping(const std::string& host) override {
    if (job_) RaiseError(kErrInvalidProcedureCall, "Ping: a job is already running");
    job_ = std::make_unique<Job>(loop_, *sockets_, next_job_id_++);
    job_->count = count_;
    job_->timeout_ms = timeout_ms_;
    job_->packet_size = packet_size_;
    job_->samples_wanted = samples();
    IpAddress literal;
    if (IpAddress::Parse(host, &literal)) {
      // No look-up to wait for: the first request goes out now, so that the caller's
      // pacing is the requests' own. What goes wrong is still reported from the loop.
      in_call_ = true;
      Start(literal);
      in_call_ = false;
      return;
    }
    job_->lookup = resolver_.Resolve(host, [this](ResolveResult r) { OnResolved(std::move(r)); });
    job_->lookup_timer = loop_.StartTimer(lookup_limit_ms_, false, [this] {
      job_->lookup_timer = 0;
      Fail({kNameServerSilent, "Name server not responding"});
    });
  }

  void SetPacketSize(int16_t bytes) override {
    if (bytes < 0) RaiseError(kErrInvalidPropertyValue, "Invalid property value");
    packet_size_ = bytes;
  }
  void SetTimeout(int32_t ms) override {
    if (ms < 1) RaiseError(kErrInvalidPropertyValue, "Invalid property value");
    timeout_ms_ = ms;
  }
  void SetCount(int16_t count) override {
    if (count < 1) RaiseError(kErrInvalidPropertyValue, "Invalid property value");
    count_ = count;
  }
  int32_t Busy() const override { return job_ ? 1 : 0; }
  void Stop() override { job_.reset(); }

 private:
  bool Running(uint64_t job_id) const { return job_ && job_->id == job_id; }

  // Ends the job, then reports why; no further event follows.
  void Fail(const NetError& error) {
    job_.reset();
    FireOnPingError(error.description, error.number);
  }

  // Runs `fn` from the loop while the job that is running now still runs.
  void Later(std::function<void()> fn) {
    const uint64_t id = job_->id;
    loop_.Post([this, id, fn = std::move(fn), alive = std::weak_ptr<char>(alive_)] {
      if (!alive.expired() && Running(id)) fn();
    });
  }

  void OnResolved(ResolveResult r) {
    Job& job = *job_;
    job.lookup.reset();
    loop_.StopTimer(job.lookup_timer);
    job.lookup_timer = 0;
    if (!r.ok()) return Fail(r.error);
    Start(r.addresses.front());
  }

  void Start(const IpAddress& target) {
    job_->target = target;
    job_->target_text = target.ToText();
    if (job_->samples_wanted >= 2) return SendSample();
    SendRequest();
  }

  // Sends the next request of a sampling job and, while more are wanted, sets the pause
  // before the one after it.
  void SendSample() {
    Job& job = *job_;
    job.spacing_timer = 0;
    const size_t i = job.samples.size();
    job.samples.push_back(std::make_unique<SampleRequest>());
    SampleRequest& s = *job.samples.back();
    s.on_reply = [this, i](int32_t rtt_ms) {
      SampleRequest& r = *job_->samples[i];
      r.request = 0;
      r.rtt = rtt_ms;
      EndSample(r);
    };
    s.on_send_failed = [this, i](const NetError& error) {
      SampleRequest& r = *job_->samples[i];
      r.request = 0;
      job_->sample_error = "Request failed: " + error.description;
      EndSample(r);
    };
    s.timer = loop_.StartTimer(job.timeout_ms, false, [this, i] {
      SampleRequest& r = *job_->samples[i];
      r.timer = 0;
      sockets_->Forget(r.request);
      r.request = 0;
      EndSample(r);
    });
    if (static_cast<int>(job.samples.size()) < job.samples_wanted) {
      job.spacing_timer = loop_.StartTimer(kSampleSpacingMs, false, [this] { SendSample(); });
    }
    NetError error;
    switch (sockets_->Send(job.target, job.packet_size, &s, &s.request, &error)) {
      case IcmpSockets::SendResult::kSent:
        return;
      case IcmpSockets::SendResult::kNoSocket:
        if (in_call_) return Later([this, error] { Fail(error); });
        return Fail(error);
      case IcmpSockets::SendResult::kNotSent:
        // Counted as lost; the first request is sent inside Ping(), so no job can end here
        // before its caller has returned: more requests are still to go.
        job.sample_error = "Request failed: " + error.description;
        return EndSample(s);
    }
  }

  // A request answered, timed out or refused; the job ends once all have.
  void EndSample(SampleRequest& s) {
    s.over = true;
    if (s.timer != 0) loop_.StopTimer(s.timer);
    s.timer = 0;
    Job& job = *job_;
    if (static_cast<int>(job.samples.size()) < job.samples_wanted) return;
    std::vector<int32_t> rtts;
    for (const auto& r : job.samples) {
      if (!r->over) return;
      rtts.push_back(r->rtt);
    }
    const std::string error = job.sample_error;
    job_.reset();
    FireOnSamples(rtts, error);
  }

  void SendRequest() {
    Job& job = *job_;
    job.sent++;
    job.slot_timer = loop_.StartTimer(job.timeout_ms, false, [this] {
      job_->slot_timer = 0;
      OnSlotEnd();
    });
    NetError error;
    switch (sockets_->Send(job.target, job.packet_size, this, &job.request, &error)) {
      case IcmpSockets::SendResult::kSent:
        return;
      case IcmpSockets::SendResult::kNoSocket:
        if (in_call_) return Later([this, error] { Fail(error); });
        return Fail(error);
      case IcmpSockets::SendResult::kNotSent: {
        // A request that could not be sent is one without reply; the next one still waits
        // for the end of this slot, so a failing route is not hammered.
        const std::string message = "Request failed: " + error.description;
        if (in_call_)
          return Later([this, message, error] { FireOnPingError(message, error.number); });
        return FireOnPingError(message, error.number);
      }
    }
  }

  void OnSlotEnd() {
    const uint64_t id = job_->id;
    if (job_->request != 0) {
      sockets_->Forget(job_->request);
      job_->request = 0;
      FireOnPingError("Request timed out.", kReqTimedOut);
      if (!Running(id)) return;
    }
    if (job_->sent < job_->count) return SendRequest();
    Finish();
  }

  void Finish() {
    const bool answered = job_->answered_any;
    const std::string text = job_->target_text;
    job_.reset();
    if (!answered) FireOnPing(text, kStatusNoReply, 0, 0);
  }

  void OnEchoReply(int32_t rtt_ms, int32_t data_bytes) override {
    Job& job = *job_;
    job.request = 0;
    job.answered_any = true;
    const std::string text = job.target_text;
    if (job.sent >= job.count) job_.reset();  // the last request: the job is over
    FireOnPing(text, kStatusReply, rtt_ms, data_bytes);
  }

  // A request that waited for room in the sockets' send buffer could not be sent after
  // all: as one refused at once, it is a request without reply, and the next one still
  // waits for the end of this slot.
  void OnSendFailed(const NetError& error) override {
    job_->request = 0;
    FireOnPingError("Request failed: " + error.description, error.number);
  }

  MessageLoop& loop_;
  Resolver resolver_;
  const int32_t lookup_limit_ms_;
  const std::shared_ptr<IcmpSockets> sockets_;

  int16_t count_ = 1;
  int32_t timeout_ms_ = 1000;
  int16_t packet_size_ = 32;

  std::unique_ptr<Job> job_;
  uint64_t next_job_id_ = 1;
  // Inside Ping(): what goes wrong now is reported from the loop instead.
  bool in_call_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace

std::unique_ptr<PingComponent> MakePingComponent(MessageLoop& loop, PingOptions options,
                                                 std::shared_ptr<IcmpSockets> sockets) {
  return std::make_unique<IcmpPingComponent>(loop, std::move(options), std::move(sockets));
}

}  // namespace platform
