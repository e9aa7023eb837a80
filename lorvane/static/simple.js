'use strict';
// Simple-mode reports. Uses kit.js, models.js and reports.js.
