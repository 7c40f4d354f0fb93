#include <velko/media_testing/impairment.hpp>

#include <algorithm>
#include <cmath>

namespace velko::media_testing {

LossModel LossModel::bursts(double loss, double mean_burst) {
  loss = std::clamp(loss, 0.0, 0.999);
  const double r = 1.0 / std::max(mean_burst, 1.0);
  // The bad state's share p / (p + r) is the loss.
  return gilbert_elliott(loss * r / (1.0 - loss), r);
}

Verdict ImpairDecider::decide(const Impairment& settings) {
  // Five draws for every datagram, used or not.
  const double transition = uniform();
  const double lose = uniform();
  const double duplicate = uniform();
  const double reorder = uniform();
  const double jitter = uniform();

  Verdict verdict;
  switch (settings.loss.kind) {
    case LossModel::Kind::none:
      break;
    case LossModel::Kind::bernoulli:
      verdict.drop = lose < settings.loss.p;
      break;
    case LossModel::Kind::gilbert_elliott:
      bad_ = bad_ ? transition >= settings.loss.r : transition < settings.loss.p;
      verdict.drop = lose < (bad_ ? settings.loss.loss_bad : settings.loss.loss_good);
      break;
  }
  if (settings.partitioned) verdict.drop = true;
  if (verdict.drop) return verdict;
  verdict.duplicate = duplicate < settings.duplicate_probability;
  verdict.reorder = reorder < settings.reorder_probability;
  verdict.jitter = std::chrono::microseconds(std::llround(jitter * static_cast<double>(settings.jitter.count())));
  return verdict;
}

}  // namespace velko::media_testing
