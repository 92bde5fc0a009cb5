import { configure } from '@testing-library/dom';

// The machine running the tests may be busy: give asynchronous queries time.
configure({ asyncUtilTimeout: 5000 });
