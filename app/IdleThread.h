// Background work that should only use time nobody else wants.
#pragma once

// Lowers the calling thread to the scheduler's idle class: it runs only when
// no other thread (of any process) is ready to run on its processor. False
// when the system refuses; the thread then keeps its priority.
bool _run_this_thread_when_idle();
