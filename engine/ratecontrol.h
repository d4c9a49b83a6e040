// Transfer rate control: a 30-second history of transfers per controller,
// its average rate and an optional per-second cap.
#pragma once
