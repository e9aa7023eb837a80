'use strict';
// Report data, the chart kit and the advanced reports of the Reports tab. Uses kit.js, jobs.js and models.js.
