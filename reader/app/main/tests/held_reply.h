#pragma once
// Steps an operator takes while an operation runs. The operation is under way once the seal
// has its request; holding the reply until the steps are done keeps it so however slowly
// the window gets to them, for as long as the reader's time-out lets it.

#include <QObject>
#include <QTimer>

#include <functional>

#include "seal_link_sim.h"

// Runs steps from the window's loop once the link has the next request, then lets its reply go.
inline void WhileReplyHeld(QObject* context, sim::SealLinkSimulator& link, std::function<void()> steps) {
  const size_t asked = link.Requests().size();
  link.HoldReplies();
  auto* look = new QTimer(context);
  QObject::connect(look, &QTimer::timeout, [&link, look, asked, steps = std::move(steps)] {
    if (link.Requests().size() <= asked) return;
    look->stop();
    look->deleteLater();
    steps();
    link.ReleaseReplies();
  });
  look->start(2);
}
