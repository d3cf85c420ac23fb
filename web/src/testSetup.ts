import { configure } from '@testing-library/preact';

// A wait in a test bounds how long the event may take, not how fast it should be: on a busy machine the
// library's one second is not enough for a render and a few timers.
configure({ asyncUtilTimeout: 10_000 });
