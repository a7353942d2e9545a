"""tessaly-catalogue: builds an image folder for the service and audits what models get from it."""
