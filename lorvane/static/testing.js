'use strict';
// The Testing tab: choosing tests and models and running them. Uses kit.js, jobs.js and models.js.
